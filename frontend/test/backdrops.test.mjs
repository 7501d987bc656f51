import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import { ACCOUNT_ACTIVE, STATUS_ONLINE, openPage, useSession } from './harness.mjs';
import { largestDifference } from './pixels.mjs';
import { ARROW_SVG } from '../scripts/draw-arrow.mjs';

let browser;
let server;
let session;
useSession((env) => ({ browser, server, session } = env));

const STILL = '*, *::before, *::after { animation: none !important; transition: none !important; } .scanlines::before { display: none !important; }';
// What the two images stand for.
const GRADIENTS = `
  html { background: radial-gradient(ellipse 135% 95% at 50% -12%, rgba(0, 255, 90, 0.05), transparent 55%) 0 0 / 100% 100% no-repeat, #050605 !important; }
  .scanlines::after { background: radial-gradient(ellipse at center, transparent 30%, rgba(0, 0, 0, 0.6) 100%) !important; }
`;

async function compare(f) {
  await f.page.addStyleTag({ content: STILL });
  const images = await f.page.screenshot();
  const style = await f.page.addStyleTag({ content: GRADIENTS });
  const gradients = await f.page.screenshot();
  await style.evaluate((el) => el.remove());
  return largestDifference(f.page, images, gradients);
}

describe('background glow and vignette drawn at build time', () => {
  const cases = [
    { name: 'sign-in view', app: {} },
    { name: 'main view online', app: { Account: { value: ACCOUNT_ACTIVE }, Status: { value: STATUS_ONLINE } } },
  ];
  for (const { name, app } of cases) {
    test(`look the same as the gradients they stand for: ${name}`, async () => {
      const f = await session.open(app);
      await f.page.waitForFunction(() => document.readyState === 'complete');
      const worst = await compare(f);
      assert.ok(worst <= 2, `differs by ${worst} levels`);
      assert.deepEqual(f.errors, []);
    });
  }

  for (const viewport of [
    { width: 600, height: 500 },
    { width: 420, height: 640 },
    { width: 1280, height: 1000 },
  ]) {
    test(`stretched to a window of ${viewport.width} x ${viewport.height} they are still the same gradients`, async () => {
      const f = await openPage(browser, server.origin, { viewport });
      try {
        const worst = await compare(f);
        assert.ok(worst <= 2, `differs by ${worst} levels`);
      } finally {
        await f.close();
      }
    });
  }
});

describe('scan-line tiles drawn at build time', () => {
  // The vector tiles they stand for, per look.
  const svg = (fill, opacity) =>
    `url("data:image/svg+xml,%3Csvg xmlns='http://www.w3.org/2000/svg' width='1' height='3'%3E%3Crect width='1' height='1' fill='${fill}' fill-opacity='${opacity}'/%3E%3C/svg%3E")`;
  const looks = [
    { name: 'plain', key: null, tile: svg('%2300ff41', '.025') },
    { name: 'negative', key: 'F2', tile: svg('%23000', '.05') },
    { name: 'horror', key: 'F3', tile: svg('%23f00', '.05') },
  ];
  for (const { name, key, tile } of looks) {
    test(`look the same as the vector tiles they stand for: ${name} look`, async () => {
      const f = await session.open({});
      await f.page.waitForFunction(() => document.readyState === 'complete');
      if (key) await f.press(key);
      await f.page.addStyleTag({ content: '*, *::before, *::after { animation: none !important; transition: none !important; }' });
      const images = await f.page.screenshot();
      const style = await f.page.addStyleTag({ content: `body.scanlines::before { background: ${tile} 0 0 / auto repeat !important; }` });
      const vectors = await f.page.screenshot();
      await style.evaluate((el) => el.remove());
      const worst = await largestDifference(f.page, images, vectors);
      assert.ok(worst <= 1, `differs by ${worst} levels`);
      // Not vacuous: without the lines the window differs.
      const off = await f.page.addStyleTag({ content: 'body.scanlines::before { display: none !important; }' });
      const none = await f.page.screenshot();
      await off.evaluate((el) => el.remove());
      assert.ok((await largestDifference(f.page, images, none)) > 1, 'the scan lines show');
    });
  }
});

describe("the node list's arrow drawn as images", () => {
  const VECTOR = `url("data:image/svg+xml,${encodeURIComponent(ARROW_SVG)}")`;
  test('looks the same as the vector image it stands for', async () => {
    const f = await session.open({ Account: { value: ACCOUNT_ACTIVE }, Status: { value: STATUS_ONLINE } });
    await f.page.waitForFunction(() => document.readyState === 'complete');
    await f.page.addStyleTag({ content: STILL });
    const clip = await f.page.evaluate(() => {
      const r = document.getElementById('node-select').getBoundingClientRect();
      return { x: r.x, y: r.y, width: r.width, height: r.height };
    });
    const shot = () => f.page.screenshot({ clip });
    const drawn = await shot();
    const vector = await f.page.addStyleTag({ content: `.node-select { background-image: ${VECTOR} !important; }` });
    const worst = await largestDifference(f.page, drawn, await shot());
    await vector.evaluate((el) => el.remove());
    assert.ok(worst <= 1, `differs by ${worst} levels`);
    const none = await f.page.addStyleTag({ content: '.node-select { background-image: none !important; }' });
    assert.ok((await largestDifference(f.page, drawn, await shot())) > 32, 'the arrow shows');
    await none.evaluate((el) => el.remove());
    assert.deepEqual(f.errors, []);
  });
});

describe("the flicker's veil", () => {
  for (const { name, key } of [
    { name: 'plain', key: null },
    { name: 'negative', key: 'F2' },
    { name: 'horror', key: 'F3' },
  ]) {
    test(`fades the window as the body's opacity it stands for did: ${name} look`, async () => {
      const f = await session.open({ Account: { value: ACCOUNT_ACTIVE }, Status: { value: STATUS_ONLINE } });
      // The logo's glow is drawn after the load; not between two photographs.
      await f.page.waitForFunction(() => document.querySelector('.glow-drawn') !== null);
      if (key) await f.press(key);
      await f.page.addStyleTag({ content: '*, *::before, *::after { animation: none !important; transition: none !important; }' });
      const shotWith = async (css) => {
        const style = await f.page.addStyleTag({ content: css });
        const shot = await f.page.screenshot();
        await style.evaluate((el) => el.remove());
        return shot;
      };
      const clear = await f.page.screenshot();
      // The deepest step of the flicker, and one half-way.
      for (const fade of [0.04, 0.0196]) {
        const veil = await shotWith(`html::after { background-color: rgb(var(--veil) / ${fade}) !important; }`);
        const opacity = await shotWith(`html::after { display: none !important; } body { opacity: ${1 - fade} !important; }`);
        // A translucent body is drawn as a group, which rounds a little
        // differently: up to 4 levels of 255, in the dark.
        const worst = await largestDifference(f.page, veil, opacity);
        assert.ok(worst <= 4, `differs by ${worst} levels at ${fade}`);
        assert.ok((await largestDifference(f.page, veil, clear)) > 1, `the veil shows at ${fade}`);
      }
      assert.deepEqual(f.errors, []);
    });
  }
});
