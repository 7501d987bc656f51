import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import { ACCOUNT_ACTIVE, STATUS_ONLINE, openPage, useSession } from './harness.mjs';

let browser;
let server;
let session;
useSession((env) => ({ browser, server, session } = env));

const STILL = '*, *::before, *::after { animation: none !important; transition: none !important; }';

// Largest difference of any colour channel between two screenshots, compared
// in the page itself (it decodes PNG without a library).
async function largestDifference(page, a, b) {
  return page.evaluate(async ([pa, pb]) => {
    const load = async (b64) => {
      const img = new Image();
      img.src = `data:image/png;base64,${b64}`;
      await img.decode();
      const c = document.createElement('canvas');
      c.width = img.width;
      c.height = img.height;
      const ctx = c.getContext('2d');
      ctx.drawImage(img, 0, 0);
      return ctx.getImageData(0, 0, c.width, c.height).data;
    };
    const [x, y] = [await load(pa), await load(pb)];
    let worst = x.length === y.length ? 0 : 255;
    for (let i = 0; i < x.length && i < y.length; i++) worst = Math.max(worst, Math.abs(x[i] - y[i]));
    return worst;
  }, [a.toString('base64'), b.toString('base64')]);
}

const backdrops = (page) =>
  page.evaluate(() => {
    const root = document.documentElement.style;
    const size = async (value) => {
      const url = /^url\("(.*)"\)$/.exec(value)?.[1];
      if (!url) return null;
      const img = new Image();
      img.src = url;
      await img.decode();
      return [img.width, img.height];
    };
    return Promise.all([size(root.getPropertyValue('--root-backdrop')), size(root.getPropertyValue('--vignette-backdrop'))]);
  });

describe('pre-rendered background glow and vignette', () => {
  const cases = [
    { name: 'sign-in view', app: {} },
    { name: 'main view online', app: { Account: { value: ACCOUNT_ACTIVE }, Status: { value: STATUS_ONLINE } } },
  ];
  for (const { name, app } of cases) {
    test(`look the same as the stylesheet's gradients: ${name}`, async () => {
      const f = await session.open(app);
      // Drawn a second after the load, so as not to delay the first frames.
      await f.runFor(1000);
      await f.page.addStyleTag({ content: `${STILL} .scanlines::before { display: none !important; }` });
      assert.deepEqual(await backdrops(f.page), [
        [460, 720],
        [460, 720],
      ]);
      const images = await f.page.screenshot();
      await f.page.evaluate(() => {
        document.documentElement.style.removeProperty('--root-backdrop');
        document.documentElement.style.removeProperty('--vignette-backdrop');
      });
      const gradients = await f.page.screenshot();
      assert.ok((await largestDifference(f.page, images, gradients)) <= 2);
      assert.deepEqual(f.errors, []);
    });
  }

  test('fall back to the gradients while the window is resized, then are drawn again at the new size', async () => {
    const f = await openPage(browser, server.origin, { viewport: { width: 460, height: 720 } });
    try {
      await f.page.setViewportSize({ width: 600, height: 500 });
      await f.page.waitForFunction(() => document.documentElement.style.getPropertyValue('--root-backdrop') === '');
      await f.page.clock.runFor(200);
      assert.deepEqual(await backdrops(f.page), [
        [600, 500],
        [600, 500],
      ]);
    } finally {
      await f.close();
    }
  });
});
