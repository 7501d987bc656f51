// Draws the node list's arrow into src/node-arrow.png and node-arrow@2x.png:
// the vector image below as Debian's Chromium rasterises it, at one and two
// device pixels per CSS pixel, on a clear background. As a vector image in
// the stylesheet it started the web view's whole vector-image machinery (a
// document of its own, about 2 MiB) for a few pixels.
//   node scripts/draw-arrow.mjs
import { writeFile } from 'node:fs/promises';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';
import { CHROMIUM_ARGS } from '../test/harness.mjs';

export const ARROW_SVG =
  "<svg xmlns='http://www.w3.org/2000/svg' width='10' height='6' viewBox='0 0 10 6'><path d='M1 1l4 4 4-4' fill='none' stroke='#00ff5a' stroke-width='1.4'/></svg>";

async function draw() {
  const src = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..', 'src');
  const browser = await chromium.launch({ executablePath: '/usr/bin/chromium', args: CHROMIUM_ARGS });
  try {
    for (const [scale, name] of [
      [1, 'node-arrow.png'],
      [2, 'node-arrow@2x.png'],
    ]) {
      const page = await browser.newPage({ deviceScaleFactor: scale, viewport: { width: 40, height: 20 } });
      const url = `data:image/svg+xml,${encodeURIComponent(ARROW_SVG)}`;
      await page.setContent(`<style>html, body { margin: 0; background: transparent; }</style><img src="${url}">`);
      await page.waitForFunction(() => document.images[0].complete);
      const png = await page.screenshot({ omitBackground: true, clip: { x: 0, y: 0, width: 10, height: 6 } });
      await writeFile(path.join(src, name), png);
      await page.close();
    }
  } finally {
    await browser.close();
  }
}

// Imported by the tests for the vector image only.
if (process.argv[1] === fileURLToPath(import.meta.url)) await draw();
