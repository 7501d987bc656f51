import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import { ACCOUNT_ACTIVE, STATUS_ONLINE, useSession } from './harness.mjs';

let browser;
let server;
let session;
useSession((env) => ({ browser, server, session } = env));

const STEP = 120;

// Every endless CSS animation of the page: where it stands and whether it
// runs by itself.
const endless = (page) =>
  page.evaluate(() =>
    document
      .getAnimations()
      .filter((a) => a instanceof CSSAnimation && a.effect.getComputedTiming().iterations === Infinity)
      .map((a) => ({
        name: `${a.animationName} ${a.effect.target.className}${a.effect.pseudoElement ?? ''}`,
        state: a.playState,
        time: a.currentTime,
        delay: a.effect.getComputedTiming().delay,
      })),
  );

// Animations start, and are taken over, in the browser's real time, which the
// tests' fake clock does not move; wait for that in real time.
const allTakenOver = (page) =>
  page.waitForFunction(
    () =>
      document
        .getAnimations()
        .every((a) => !(a instanceof CSSAnimation) || a.effect.getComputedTiming().iterations !== Infinity || a.playState === 'paused'),
    null,
    { timeout: 10_000 },
  );

describe('effects clock', () => {
  test('runs every endless animation paused, moving it on with the clock in steps', async () => {
    const f = await session.open({ Account: { value: ACCOUNT_ACTIVE }, Status: { value: STATUS_ONLINE } });
    await allTakenOver(f.page);
    const before = await endless(f.page);
    // Flicker, scan lines, subline blink, two glitch copies each of the logo and the status word, dot pulse and glows.
    assert.ok(before.length >= 10, before.map((a) => a.name).join(', '));

    await f.runFor(10 * STEP);
    const after = new Map((await endless(f.page)).map((a) => [a.name, a.time]));
    for (const a of before) {
      const moved = after.get(a.name) - a.time;
      assert.ok(moved > 9 * STEP && moved < 11 * STEP, `${a.name} moved ${moved} ms`);
    }
    assert.deepEqual(f.errors, []);
  });

  test('takes over an animation that starts later where it stands, after its delay, and lets it go when it ends', async () => {
    const f = await session.open();
    await f.press('F3');
    await allTakenOver(f.page);
    await f.runFor(STEP);
    const drips = (await endless(f.page)).filter((a) => a.name === 'drip-pulse drip');
    assert.equal(drips.length, 9);
    assert.ok(drips.some((d) => d.delay >= 2000));
    for (const d of drips) assert.ok(d.time >= d.delay, `a drip delayed ${d.delay} ms stands at ${d.time} ms`);

    await f.press('F3');
    await f.runFor(STEP);
    assert.deepEqual((await endless(f.page)).filter((a) => a.name.startsWith('drip')), []);
    assert.deepEqual(f.errors, []);
  });

  test('stands still while the page is hidden and goes on when it shows again', async () => {
    const f = await session.open();
    await allTakenOver(f.page);
    const visibility = (hidden) =>
      f.page.evaluate((h) => {
        Object.defineProperty(document, 'hidden', { configurable: true, get: () => h });
        document.dispatchEvent(new Event('visibilitychange'));
      }, hidden);
    const times = async () => (await endless(f.page)).map((a) => a.time);

    await visibility(true);
    const hidden = await times();
    await f.runFor(10 * STEP);
    assert.deepEqual(await times(), hidden);

    await visibility(false);
    await f.runFor(STEP);
    const shown = await times();
    for (let i = 0; i < hidden.length; i++) assert.ok(shown[i] > hidden[i] + 10 * STEP, `${shown[i]} after ${hidden[i]}`);
    assert.deepEqual(f.errors, []);
  });
});
