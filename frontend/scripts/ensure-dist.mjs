// Builds dist/ when it is missing, so `npm test` works from a clean clone
// without rebuilding a dist/ that another build step has already made.
import { existsSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { build } from '../build.mjs';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');
if (!existsSync(path.join(root, 'dist', 'index.html'))) {
  const r = await build();
  console.log(`built dist: ${r.script}, ${r.stylesheet}`);
}
