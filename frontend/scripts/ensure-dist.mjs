// Builds dist/ when it is missing or older than the page's sources, so that
// `npm test` works from a clean clone and never tests a stale page, without
// rebuilding a dist/ that another build step has just made.
import { existsSync, readdirSync, statSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { build } from '../build.mjs';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');
const built = path.join(root, 'dist', 'index.html');
const sources = [
  path.join(root, 'index.html'),
  path.join(root, 'build.mjs'),
  ...readdirSync(path.join(root, 'src')).map((name) => path.join(root, 'src', name)),
];
const stale = !existsSync(built) || sources.some((file) => statSync(file).mtimeMs > statSync(built).mtimeMs);
if (stale) {
  const r = await build();
  console.log(`built dist: ${r.script}, ${r.stylesheet}`);
}
