// Renders the page's main states at the window's initial size into
// SCREENSHOT_DIR (default: artifacts/screenshots at the repository root).
// The web font is blocked like every other outside request, so the shots
// show the fallback fonts.
import { existsSync } from 'node:fs';
import { mkdir } from 'node:fs/promises';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { build } from '../build.mjs';
import { ACCOUNT_ACTIVE, STATUS_ONLINE, Session, launchBrowser, serveDir, DIST } from '../test/harness.mjs';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');
const outDir = path.resolve(process.env.SCREENSHOT_DIR || path.join(root, '..', 'artifacts', 'screenshots'));

const ONLINE_STATS = {
  speed_down: 2_621_440,
  speed_up: 348_160,
  session_down: 1_395_864_371,
  session_up: 96_468_992,
  limit_bytes: 107_374_182_400,
};
const NODES = [
  { key: 'de-1', label: 'Германия · Франкфурт' },
  { key: 'nl-1', label: 'Нидерланды · Амстердам' },
];
const SIGNED_IN = { Account: { value: ACCOUNT_ACTIVE }, Nodes: { value: NODES } };
const ONLINE = {
  ...SIGNED_IN,
  Status: { value: { ...STATUS_ONLINE, active_node: 'Германия · Франкфурт' } },
  GetStats: { value: ONLINE_STATS },
};

// [file, backend, keys to press]
const SHOTS = [
  ['signin', {}, []],
  ['main-offline', SIGNED_IN, []],
  ['main-online', ONLINE, []],
  ['negative', ONLINE, ['F2']],
  ['horror', ONLINE, ['F3']],
  ['calculator', ONLINE, ['F4']],
];

if (!existsSync(path.join(DIST, 'index.html'))) await build();
await mkdir(outDir, { recursive: true });
const browser = await launchBrowser();
const server = await serveDir();
try {
  const session = await Session.create(browser, server.origin, { viewport: { width: 460, height: 720 } });
  for (const [name, app, keys] of SHOTS) {
    const f = await session.open(app);
    await f.runFor(1000);
    for (const key of keys) await f.press(key);
    if (name === 'signin') await f.page.fill('#login-email', 'user@example.com');
    const file = path.join(outDir, `${name}.png`);
    // Infinite animations are reset to their start, so the shots are stable.
    await f.page.screenshot({ path: file, animations: 'disabled' });
    console.log(file);
  }
} finally {
  await browser.close();
  await server.close();
}
