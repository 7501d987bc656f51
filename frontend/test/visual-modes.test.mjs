import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import { ACCOUNT_ACTIVE, STATUS_ONLINE, useSession } from './harness.mjs';

let browser;
let server;
let session;
useSession((env) => ({ browser, server, session } = env));

const SEC = 1000;
const MIN = 60 * SEC;

async function done(f) {
  assert.deepEqual(f.errors, []);
  await f.close();
}

describe('function keys', () => {
  // [keys pressed in turn, mode after each]
  const SEQUENCES = [
    [['F2', 'F2'], ['mode-negative', 'normal']],
    [['F3', 'F3'], ['mode-horror', 'normal']],
    [['F4', 'F4'], ['mode-calc', 'normal']],
    [['F2', 'F3', 'F4', 'F2'], ['mode-negative', 'mode-horror', 'mode-calc', 'mode-negative']],
    [['F1', 'Escape', 'a'], ['normal', 'normal', 'normal']],
  ];
  test('toggle their mode on and off', async () => {
    const f = await session.open();
    for (const [keys, modes] of SEQUENCES) {
      const seen = [];
      for (const key of keys) {
        await f.press(key);
        seen.push(await f.bodyMode());
      }
      assert.deepEqual(seen, modes, keys.join(' '));
      await f.press(modes.at(-1) === 'normal' ? 'F1' : { 'mode-negative': 'F2', 'mode-horror': 'F3', 'mode-calc': 'F4' }[modes.at(-1)]);
    }
    assert.equal(await f.page.evaluate(() => document.body.classList.contains('scanlines')), true);
    await done(f);
  });

  test('suppress the default action of F2, F3 and F4 only', async () => {
    const f = await session.open();
    const prevented = await f.page.evaluate(() =>
      ['F2', 'F3', 'F4', 'F5', 'a'].map((key) => {
        const e = new KeyboardEvent('keydown', { key, cancelable: true, bubbles: true });
        document.body.dispatchEvent(e);
        return e.defaultPrevented;
      }),
    );
    assert.deepEqual(prevented, [true, true, true, false, false]);
    await done(f);
  });
});

describe('random negative and horror', () => {
  // [Math.random value, negative after (ms), back to normal after (ms)]
  const NEGATIVE = [
    [0, 300 * SEC, 60 * SEC],
    [0.5, 450 * SEC, 90 * SEC],
    [0.999, 599.7 * SEC, 119.94 * SEC],
  ];
  for (const [u, after, lasts] of NEGATIVE) {
    test(`negative flash with random ${u}: after ${after / SEC} s for ${lasts / SEC} s`, async () => {
      const f = await session.open({}, { random: u });
      await f.runFor(after - 1);
      assert.equal(await f.bodyMode(), 'normal');
      await f.runFor(1);
      assert.equal(await f.bodyMode(), 'mode-negative');
      await f.runFor(lasts - 1);
      assert.equal(await f.bodyMode(), 'mode-negative');
      await f.runFor(1);
      assert.equal(await f.bodyMode(), 'normal');
      await done(f);
    });
  }

  test('horror comes after 30 to 60 minutes and lasts 30 to 60 s, over negative too', async () => {
    const f = await session.open({}, { random: 0 });
    // negative at 5:00, 10:00, ... ; horror at 30:00, which is also a negative firing time
    await f.runFor(29 * MIN + 30 * SEC);
    assert.equal(await f.bodyMode(), 'normal');
    await f.press('F2');
    await f.runFor(30 * SEC);
    assert.equal(await f.bodyMode(), 'mode-horror', 'horror takes over a negative mode');
    await f.runFor(30 * SEC - 1);
    assert.equal(await f.bodyMode(), 'mode-horror');
    await f.runFor(1);
    assert.equal(await f.bodyMode(), 'normal');
    await done(f);
  });

  test('a random horror takes over F3 horror and ends it; it never interrupts the calculator', async () => {
    const f = await session.open({}, { random: 0 });
    await f.press('F3');
    await f.runFor(30 * MIN);
    assert.equal(await f.bodyMode(), 'mode-horror');
    await f.runFor(30 * SEC);
    assert.equal(await f.bodyMode(), 'normal', 'the random horror set a return timer');
    await f.press('F4');
    await f.runFor(40 * MIN);
    assert.equal(await f.bodyMode(), 'mode-calc', 'neither timer touches the calculator');
    await done(f);
  });

  test('a negative firing in another mode is lost, not held back', async () => {
    const f = await session.open({}, { random: 0 });
    await f.press('F3');
    await f.runFor(300 * SEC);
    assert.equal(await f.bodyMode(), 'mode-horror');
    await f.press('F3');
    await f.runFor(299 * SEC);
    assert.equal(await f.bodyMode(), 'normal');
    await f.runFor(1 * SEC);
    assert.equal(await f.bodyMode(), 'mode-negative', 'the next chance, 300 s after the lost one');
    await done(f);
  });

  test('F2 during a random flash ends it, and its return timer is cancelled', async () => {
    const f = await session.open({}, { random: 0 });
    await f.runFor(300 * SEC);
    assert.equal(await f.bodyMode(), 'mode-negative');
    await f.press('F2');
    assert.equal(await f.bodyMode(), 'normal');
    await f.press('F3');
    await f.runFor(60 * SEC);
    assert.equal(await f.bodyMode(), 'mode-horror', 'F3 horror has no return timer');
    await done(f);
  });

  test('the modes leave polling and the account refresh running', async () => {
    const f = await session.open({ Account: { value: ACCOUNT_ACTIVE }, Status: { value: STATUS_ONLINE } }, { random: 0 });
    await f.press('F3');
    await f.runFor(10 * SEC);
    await f.press('F4');
    await f.runFor(300 * SEC);
    assert.equal(await f.count('GetStats'), 311);
    assert.equal(await f.count('Account'), 2);
    await done(f);
  });
});

describe('calculator disguise', () => {
  // [mode before the focus, random value, mode after]
  const CHANCES = [
    ['normal', 0, 'mode-calc'],
    ['normal', 0.0099, 'mode-calc'],
    ['normal', 0.01, 'normal'],
    ['normal', 0.5, 'normal'],
    ['F2', 0, 'mode-negative'],
    ['F3', 0, 'mode-horror'],
  ];
  test('a window focus brings it up with chance 1 in 100, only from normal', async () => {
    const f = await session.open();
    for (const [before, u, after] of CHANCES) {
      if (before !== 'normal') await f.press(before);
      await f.random(u);
      await f.focusWindow();
      assert.equal(await f.bodyMode(), after, `${before} with ${u}`);
      if (after !== 'normal') await f.press({ 'mode-calc': 'F4', 'mode-negative': 'F2', 'mode-horror': 'F3' }[after]);
    }
    await done(f);
  });

  test('from the main view too, before the account refresh, and it stays without a time limit', async () => {
    const f = await session.open({ Account: { value: ACCOUNT_ACTIVE } }, { random: 0.001 });
    await f.focusWindow();
    assert.equal(await f.bodyMode(), 'mode-calc');
    assert.equal(await f.count('Account'), 2, 'the focus still refreshed the account');
    await f.random(0.5);
    await f.runFor(2 * 3600 * SEC);
    assert.equal(await f.bodyMode(), 'mode-calc');
    await done(f);
  });

  test('covers the window and hides the main view, scan lines and vignette', async () => {
    const f = await session.open({ Account: { value: ACCOUNT_ACTIVE } });
    await f.press('F4');
    const look = await f.page.evaluate(() => {
      const css = (el, pseudo) => getComputedStyle(el, pseudo);
      const o = document.getElementById('calc-overlay').getBoundingClientRect();
      return {
        overlay: [css(document.getElementById('calc-overlay')).display, o.width, o.height],
        app: css(document.getElementById('app')).display,
        scan: css(document.body, '::before').display,
        vignette: css(document.body, '::after').display,
        flicker: css(document.documentElement, '::after').display,
        hit: document.elementFromPoint(230, 360).closest('#calc-overlay') !== null,
      };
    });
    assert.deepEqual(look, { overlay: ['flex', 460, 720], app: 'none', scan: 'none', vignette: 'none', flicker: 'none', hit: true });
    await done(f);
  });

  test('a click on any key, glyph or the overlay returns to normal and the display stays "0"', async () => {
    const f = await session.open();
    const targets = await f.page.$$eval('#calc-overlay button, #calc-overlay .calc-ctrl', (els) => els.length);
    assert.equal(targets, 33);
    const selectors = [
      ...Array.from({ length: 30 }, (_, i) => `#calc-overlay button >> nth=${i}`),
      ...Array.from({ length: 3 }, (_, i) => `#calc-overlay .calc-ctrl >> nth=${i}`),
      '.calc-mode-tab',
      '.calc-display',
    ];
    for (const selector of selectors) {
      await f.press('F4');
      assert.equal(await f.bodyMode(), 'mode-calc');
      await f.page.locator(selector).click();
      assert.equal(await f.bodyMode(), 'normal', selector);
    }
    assert.equal(await f.text('#calc-value'), '0');
    await done(f);
  });
});

describe('horror overlay', () => {
  test('shows only in horror mode and lets clicks through to the page', async () => {
    const f = await session.open({ Account: { value: ACCOUNT_ACTIVE } });
    const display = () => f.page.$eval('.horror-overlay', (e) => getComputedStyle(e).display);
    assert.equal(await display(), 'none');
    await f.press('F3');
    assert.equal(await display(), 'block');
    await f.click('.mode-opt[data-mode="proxy"]');
    assert.deepEqual((await f.calls('SetMode')).map((c) => c.args), [['proxy']]);
    await done(f);
  });
});
