import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import { ACCOUNT_ACTIVE, STATUS_ONLINE, useSession } from './harness.mjs';

let session;
useSession((env) => ({ session } = env));

const STEP = 120;
const BURST = STEP / 2;

const ONLINE = { Account: { value: ACCOUNT_ACTIVE }, Status: { value: STATUS_ONLINE } };
const GLITCHES = new Set(['glitch-shift-a', 'glitch-shift-b']);

// Every endless CSS animation of the page: where it stands and whether it
// runs by itself.
const endless = (page) =>
  page.evaluate(() =>
    document
      .getAnimations()
      .filter((a) => a instanceof CSSAnimation && a.effect.getComputedTiming().iterations === Infinity)
      .map((a) => ({
        name: `${a.animationName} ${a.effect.target.className}${a.effect.pseudoElement ?? ''}`,
        animation: a.animationName,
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

// What the endless effects of the main view look like right now.
const look = (page) =>
  page.evaluate(() => {
    const cs = (selector, pseudo) => {
      const s = getComputedStyle(document.querySelector(selector), pseudo);
      return `${s.transform} ${s.opacity} ${s.backgroundColor}`;
    };
    return {
      drift: cs('body', '::before'),
      flicker: cs('html', '::after'),
      blink: cs('#app .logo-sub span'),
      logo: cs('#app .logo', '::before') + cs('#app .logo', '::after'),
      state: cs('#status-text', '::before') + cs('#status-text', '::after'),
      dot: cs('#status-dot') + cs('#status-dot', '::before') + cs('#status-dot', '::after'),
    };
  });

// Records every seek of an animation from now on: [clock time, animation
// name, the time it was seeked to].
const recordSeeks = (page) =>
  page.evaluate(() => {
    const own = Object.getOwnPropertyDescriptor(Animation.prototype, 'currentTime');
    window.seeks = [];
    Object.defineProperty(Animation.prototype, 'currentTime', {
      configurable: true,
      get: own.get,
      set(value) {
        const target = this.effect?.target;
        window.seeks.push([performance.now(), this.animationName, value, `${target?.className}${this.effect?.pseudoElement ?? ''}`]);
        own.set.call(this, value);
      },
    });
  });
const seeks = (page) => page.evaluate(() => window.seeks);

describe('effects clock', () => {
  test('runs every endless animation paused, moving it on with its own clock', async () => {
    const f = await session.open(ONLINE);
    await allTakenOver(f.page);
    const before = await endless(f.page);
    // Flicker, scan lines, subline blink, two glitch copies each of the logo and the status word, dot pulse and glows.
    assert.ok(before.length >= 10, before.map((a) => a.name).join(', '));

    await f.runFor(50 * STEP);
    const drift = (await endless(f.page)).find((a) => a.animation === 'scanline-drift');
    const moved = drift.time - before.find((a) => a.animation === 'scanline-drift').time;
    assert.ok(moved > 49 * STEP && moved <= 50 * STEP, `the drift moved ${moved} ms`);
    assert.ok((await endless(f.page)).every((a) => a.state === 'paused'));
    assert.deepEqual(f.errors, []);
  });

  test('shows every stepped change at a step of one 120 ms grid, where the drift moves too', async () => {
    const f = await session.open(ONLINE);
    await allTakenOver(f.page);
    await recordSeeks(f.page);
    // A flicker cycle and a half: every stepped effect changes many times.
    await f.runFor(9000);
    const all = await seeks(f.page);
    const stepped = all.filter(([, name]) => !GLITCHES.has(name));
    const drift = stepped.filter(([, name]) => name === 'scanline-drift').map(([t]) => t);
    // One move a step: 100 px over 12 s.
    assert.ok(drift.length >= 74 && drift.length <= 76, `${drift.length} drift steps`);
    for (const [t, name] of stepped) {
      const off = (((t - drift[0]) % STEP) + STEP) % STEP;
      assert.ok(off < 1e-6 || STEP - off < 1e-6, `${name} changed ${off} ms off the grid`);
    }
    for (const name of ['screen-flicker', 'subline-blink', 'pulse-dot', 'pulse-glow-rest', 'pulse-glow-peak']) {
      assert.ok(stepped.some(([, n]) => n === name), `${name} never changed`);
    }
    // Only when its value changes: the flicker changes 17 times in 6 s.
    const flicker = stepped.filter(([, name]) => name === 'screen-flicker').length;
    assert.ok(flicker < 40, `the flicker was seeked ${flicker} times in 9 s`);
    assert.deepEqual(f.errors, []);
  });

  test('goes through a glitch burst on the half-step grid, at the key frames that lie on it and smoothly in between', async () => {
    const f = await session.open(ONLINE);
    await allTakenOver(f.page);
    await recordSeeks(f.page);
    await f.runFor(8500);
    const all = await seeks(f.page);
    // The logo's copies (6 s) and the status word's (8 s) burst from 92 % to
    // 100 %, key frames 60 ms and 80 ms apart.
    const KEYS = [92, 93, 94, 95, 96, 98, 99, 100];
    for (const [element, period, onGrid] of [
      ['logo::before', 6000, KEYS],
      ['state-text online::before', 8000, [93, 96, 99]],
    ]) {
      const local = all.filter(([, name, , on]) => name === 'glitch-shift-a' && on === element).map(([, , v]) => v);
      const burst = [];
      for (const v of local) {
        const p = (((v % period) + period) % period) / period;
        if (p >= 0.919 || p < 0.001) burst.push({ v, p: p < 0.5 ? p + 1 : p });
      }
      for (const { v } of burst) {
        const off = ((v % BURST) + BURST) % BURST;
        assert.ok(off < 1e-6 || BURST - off < 1e-6, `${element} seeked ${off} ms off the half-step grid`);
      }
      const sorted = [...new Set(burst.map(({ p }) => p))].sort((a, b) => a - b);
      for (const k of onGrid) {
        assert.ok(sorted.some((p) => Math.abs(p * 100 - k) < 1e-6), `no seek at ${k} % of the ${element} burst: ${sorted.join(' ')}`);
      }
      for (const k of KEYS) {
        assert.ok(sorted.some((p) => Math.abs(p - k / 100) * period <= BURST / 2 + 1e-6), `no seek near ${k} % of the ${element} burst`);
      }
      for (let i = 1; i < sorted.length; i++) {
        const gap = (sorted[i] - sorted[i - 1]) * period;
        assert.ok(gap <= BURST + 1e-6, `${gap} ms between two seeks of the ${element} burst`);
      }
    }
    // Between the 8 s burst's key frames too, where the eased values lie.
    const state = all.filter(([, name, , on]) => name === 'glitch-shift-a' && on === 'state-text online::before').map(([, , v]) => (v % 8000) / 80);
    assert.ok(state.some((p) => p > 92 && KEYS.every((k) => Math.abs(p - k) > 0.1)));
    assert.deepEqual(f.errors, []);
  });

  test('rests while the window is not in front and goes on from where it stood; polling and the account refresh go on', async () => {
    const stats = (down) => ({ value: { speed_down: down, speed_up: 0, session_down: 0, session_up: 0, limit_bytes: 0 } });
    const f = await session.open({ ...ONLINE, GetStats: stats(1024) });
    await allTakenOver(f.page);
    await f.runFor(3000);
    assert.equal(await f.text('#speed-down'), '1.0 KB/s');

    await f.front(false);
    const stood = await endless(f.page);
    const looked = await look(f.page);
    const polls = await f.count('GetStats');
    const refreshes = await f.count('Account');
    await f.set('GetStats', stats(2048));
    await f.runFor(300_000);

    assert.deepEqual(await endless(f.page), stood);
    assert.deepEqual(await look(f.page), looked);
    const polled = (await f.count('GetStats')) - polls;
    assert.ok(polled >= 299 && polled <= 301, `${polled} polls in 300 s`);
    assert.equal(await f.text('#speed-down'), '2.0 KB/s');
    assert.equal((await f.count('Account')) - refreshes, 1);

    await f.front(true);
    await f.runFor(2 * STEP);
    const drift = (await endless(f.page)).find((a) => a.animation === 'scanline-drift');
    const moved = drift.time - stood.find((a) => a.animation === 'scanline-drift').time;
    assert.ok(moved > 0 && moved <= 3 * STEP, `the drift went on ${moved} ms from where it stood`);
    assert.notEqual((await look(f.page)).drift, looked.drift);
    assert.deepEqual(f.errors, []);
  });

  test('rests while the page is hidden, and the window must also be in front to go on', async () => {
    const f = await session.open(ONLINE);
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

    await f.front(false);
    await visibility(false);
    await f.runFor(10 * STEP);
    assert.deepEqual(await times(), hidden, 'shown, but the window is not in front');

    await f.front(true);
    await f.runFor(10 * STEP);
    const shown = await times();
    const moved = Math.max(...shown.map((t, i) => t - hidden[i]));
    assert.ok(moved > 8 * STEP && moved <= 10 * STEP, `went on ${moved} ms`);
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

  test('an animation that starts while the window is not in front stands still from its start', async () => {
    const f = await session.open();
    await allTakenOver(f.page);
    await f.front(false);
    await f.press('F3');
    await allTakenOver(f.page);
    const eyes = async () => (await endless(f.page)).filter((a) => a.animation === 'eye-blink').map((a) => a.time);
    const first = await eyes();
    assert.equal(first.length, 2);
    await f.runFor(10 * STEP);
    assert.deepEqual(await eyes(), first);
    assert.deepEqual(f.errors, []);
  });
});
