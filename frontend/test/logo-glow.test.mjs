import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import { ACCOUNT_ACTIVE, STATUS_ONLINE, openPage, useSession } from './harness.mjs';
import { largestDifference } from './pixels.mjs';

let browser;
let server;
let session;
useSession((env) => ({ browser, server, session } = env));

const STILL = '*, *::before, *::after { animation: none !important; transition: none !important; } .scanlines::before { display: none !important; }';
// The logo as the stylesheet would paint it without the canvas.
const CSS_GLOW = `
  .logo-glow { display: none !important; }
  .logo { text-shadow: var(--glow-near), 0 0 var(--glow-wide-blur) var(--glow-wide-color) !important; }
`;

// Drawn after the page's load, in the next rendering update.
async function drawnWraps(page) {
  await page
    .waitForFunction(() => [...document.querySelectorAll('.logo-wrap')].some((w) => w.offsetParent !== null && w.classList.contains('glow-drawn')), null, {
      timeout: 5000,
    })
    .catch(() => {});
  return page.evaluate(() =>
    [...document.querySelectorAll('.logo-wrap')].filter((w) => w.offsetParent !== null).map((w) => w.classList.contains('glow-drawn')),
  );
}

async function canvasVersusCss(page) {
  await page.addStyleTag({ content: STILL });
  const canvas = await page.screenshot();
  const style = await page.addStyleTag({ content: CSS_GLOW });
  const css = await page.screenshot();
  await style.evaluate((el) => el.remove());
  return largestDifference(page, canvas, css);
}

describe("the logo's wide glow drawn once into a canvas", () => {
  const views = [
    { name: 'sign-in view', app: {} },
    { name: 'main view online', app: { Account: { value: ACCOUNT_ACTIVE }, Status: { value: STATUS_ONLINE } } },
  ];
  for (const { name, app } of views) {
    test(`looks the same as the text-shadow it stands for: ${name}`, async () => {
      const f = await session.open(app);
      await f.page.waitForFunction(() => document.readyState === 'complete');
      assert.deepEqual(await drawnWraps(f.page), [true]);
      const worst = await canvasVersusCss(f.page);
      assert.ok(worst <= 3, `differs by ${worst} levels`);
      assert.deepEqual(f.errors, []);
    });
  }

  for (const viewport of [
    { width: 420, height: 640 },
    { width: 1280, height: 1000 },
  ]) {
    test(`follows the logo when the window is ${viewport.width} x ${viewport.height}`, async () => {
      const f = await openPage(browser, server.origin, { viewport });
      try {
        await drawnWraps(f.page);
        const worst = await canvasVersusCss(f.page);
        assert.ok(worst <= 3, `differs by ${worst} levels`);
      } finally {
        await f.close();
      }
    });
  }

  test('gives way to the glows of the other visual modes and comes back after them', async () => {
    const f = await session.open({});
    await drawnWraps(f.page);
    const look = () =>
      f.page.evaluate(() => {
        const logo = document.querySelector('#auth .logo');
        return {
          canvas: getComputedStyle(document.querySelector('#auth .logo-glow')).display,
          shadows: getComputedStyle(logo).textShadow.split('px, ').length > 1 ? 'both' : 'near',
        };
      });
    assert.deepEqual(await look(), { canvas: 'block', shadows: 'near' });
    for (const key of ['F2', 'F3']) {
      await f.press(key);
      assert.equal((await look()).canvas, 'none', `${key} mode`);
      assert.match(await f.page.evaluate(() => getComputedStyle(document.querySelector('#auth .logo')).textShadow), /\d+px.*\d+px/);
      await f.press(key);
    }
    assert.equal(await f.bodyMode(), 'normal');
    assert.deepEqual(await look(), { canvas: 'block', shadows: 'near' });
  });
});
