import assert from 'node:assert/strict';
import { readFile } from 'node:fs/promises';
import path from 'node:path';
import { describe, test } from 'node:test';
import { ACCOUNT_ACTIVE, DIST, STATUS_ONLINE, openPage, useSession } from './harness.mjs';

let browser;
let server;
let session;
useSession((env) => ({ browser, server, session } = env));

describe('document at load', () => {
  test('shows the sign-in view with the initial texts and the element tree the script relies on', async () => {
    const f = await session.open({ Account: { hang: true } });
    const doc = await f.page.evaluate(() => {
      const $ = (id) => document.getElementById(id);
      const ids = ['auth', 'app', 'login-form', 'login-email', 'login-pass', 'login-error', 'login-btn', 'status-dot', 'status-text', 'server-info', 'mode-toggle', 'node-row', 'node-select', 'action-btn', 'stats', 'speed-down', 'speed-up', 'session-down', 'session-up', 'traffic-limit', 'acct-email', 'acct-sub', 'logout-link', 'calc-overlay'];
      return {
        title: document.title,
        lang: document.documentElement.lang,
        body: document.body.className,
        children: [...document.body.children].map((e) => e.id || e.className),
        missing: ids.filter((id) => !$(id)),
        auth: !$('auth').classList.contains('hidden'),
        app: $('app').className,
        stats: $('stats').className,
        dot: $('status-dot').className,
        state: [$('status-text').textContent, $('status-text').dataset.text],
        action: [$('action-btn').querySelector('.btn-text').textContent, $('action-btn').querySelector('.btn-text').dataset.text],
        login: [$('login-btn').querySelector('.btn-text').textContent, $('login-btn').querySelector('.btn-text').dataset.text],
        modes: [...document.querySelectorAll('#mode-toggle .mode-opt')].map((b) => [b.textContent, b.dataset.mode, b.classList.contains('active')]),
        options: [...$('node-select').options].map((o) => [o.value, o.text]),
        speeds: [$('speed-down').textContent, $('speed-up').textContent],
        session: [$('session-down').textContent, $('session-up').textContent, $('traffic-limit').textContent],
        logo: [...document.querySelectorAll('.logo')].map((l) => [l.textContent, l.dataset.text]),
        sub: document.querySelector('.logo-sub').textContent,
        fields: [$('login-email').type, $('login-email').placeholder, $('login-pass').type, $('login-pass').placeholder],
        calcKeys: [...document.querySelectorAll('.calc-grid .calc-btn')].map((b) => b.textContent).join(' '),
        memory: [...document.querySelectorAll('.calc-mbtn')].map((b) => b.textContent).join(' '),
        calcValue: $('calc-value').textContent,
        drips: document.querySelectorAll('.horror-overlay .blood-drips .drip').length,
        eyes: document.querySelectorAll('.horror-overlay .eyes .eye').length,
        font: getComputedStyle(document.body).fontFamily,
      };
    });
    assert.deepEqual(doc, {
      title: 'TELMIR',
      lang: 'en',
      body: 'scanlines',
      children: ['horror-overlay', 'auth', 'app', 'calc-overlay'],
      missing: [],
      auth: true,
      app: 'hidden',
      stats: 'stats hidden',
      dot: 'dot disconnected',
      state: ['OFFLINE', 'OFFLINE'],
      action: ['CONNECT', 'CONNECT'],
      login: ['ВОЙТИ', 'ВОЙТИ'],
      modes: [['TUN', 'tun', true], ['ПРОКСИ', 'proxy', false]],
      options: [['', 'АВТО']],
      speeds: ['0 KB/s', '0 KB/s'],
      session: ['0 MB', '0 MB', '∞'],
      logo: [['TELMIR', 'TELMIR'], ['TELMIR', 'TELMIR']],
      sub: '▓▓▓ encrypted tunnel ▓▓▓',
      fields: ['email', 'email', 'password', 'пароль'],
      calcKeys: '% CE C ⌫ ¹⁄ₓ x² ²√x ÷ 7 8 9 × 4 5 6 − 1 2 3 + ± 0 . =',
      memory: 'MC MR M+ M− MS M˅',
      calcValue: '0',
      drips: 9,
      eyes: 2,
      font: '"JetBrains Mono", "Cascadia Code", Consolas, monospace',
    });
    assert.deepEqual(f.errors, []);
    await f.close();
  });

  test('defines no globals of its own', async () => {
    const f = await session.open();
    const own = await f.page.evaluate(() => Object.getOwnPropertyNames(window));
    // a tab without the fixture's fake
    const blank = await f.context.newPage();
    await blank.route('**/blank', (r) => r.fulfill({ contentType: 'text/html', body: '<!DOCTYPE html><title>x</title>' }));
    await blank.goto(`${server.origin}/blank`);
    const base = new Set(await blank.evaluate(() => Object.getOwnPropertyNames(window)));
    const injected = new Set(['App', 'Shell', '__fake']);
    assert.deepEqual(own.filter((n) => !base.has(n) && !injected.has(n)), []);
    await blank.close();
    await f.close();
  });

  test('the hint link carries the built-in site address and opens it', async () => {
    const html = await readFile(path.join(DIST, 'index.html'), 'utf8');
    const url = html.match(/class="ext-link" data-url="([^"]+)"/)[1];
    const f = await session.open();
    assert.equal(await f.text('.ext-link'), new URL(url).hostname);
    await f.click('.ext-link');
    // without a data-url the built-in constant is used: the same address
    await f.page.evaluate(() => document.querySelector('.ext-link').removeAttribute('data-url'));
    await f.click('.ext-link');
    assert.deepEqual((await f.calls('openURL')).map((c) => c.args), [[url], [url]]);
    assert.equal(f.page.url(), `${server.origin}/`);
    await f.close();
  });
});

describe('layout rules', () => {
  test('"hidden" overrides every display rule', async () => {
    const f = await session.open({ Account: { value: ACCOUNT_ACTIVE }, Status: { value: STATUS_ONLINE } });
    const shown = await f.page.evaluate(() => {
      const targets = ['#auth', '#app', '#stats', '#mode-toggle', '#node-row', '#action-btn', '.row-speed', '.calc-overlay', '.horror-overlay', '.calc-grid'];
      const out = {};
      for (const mode of ['mode-horror', 'mode-calc', 'mode-negative']) {
        document.body.classList.add(mode);
        for (const sel of targets) {
          const el = document.querySelector(sel);
          el.classList.add('hidden');
          if (getComputedStyle(el).display !== 'none') out[`${mode} ${sel}`] = getComputedStyle(el).display;
          el.classList.remove('hidden');
        }
        document.body.classList.remove(mode);
      }
      return out;
    });
    assert.deepEqual(shown, {});
    await f.close();
  });

  test('no scroll bars and the connected main view fits at the minimum size 420×640', async () => {
    const f = await openPage(browser, server.origin, {
      viewport: { width: 420, height: 640 },
      app: { Account: { value: ACCOUNT_ACTIVE }, Status: { value: STATUS_ONLINE } },
    });
    const m = await f.page.evaluate(() => {
      const root = document.documentElement;
      const acct = document.querySelector('.acct').getBoundingClientRect();
      const logo = document.querySelector('#app .logo').getBoundingClientRect();
      return {
        scrollbarX: window.innerHeight - root.clientHeight,
        scrollbarY: window.innerWidth - root.clientWidth,
        overflow: [getComputedStyle(root).overflow, getComputedStyle(document.body).overflow],
        top: logo.top >= 0,
        bottom: acct.bottom <= window.innerHeight,
      };
    });
    assert.deepEqual(m, { scrollbarX: 0, scrollbarY: 0, overflow: ['hidden', 'hidden'], top: true, bottom: true });
    await f.close();
  });

  test('key frames animate only transform and opacity, the flicker its veil; the endless screen effects run in steps', async () => {
    const f = await session.open();
    const found = await f.page.evaluate(() => {
      const props = {};
      // The page's own: the web font's sheet, from another origin, cannot be read.
      for (const sheet of [...document.styleSheets].filter((s) => !s.href || new URL(s.href).origin === location.origin)) {
        for (const rule of sheet.cssRules) {
          if (!(rule instanceof CSSKeyframesRule)) continue;
          const names = new Set();
          for (const frame of rule.cssRules) for (const name of frame.style) names.add(name);
          props[rule.name] = [...names].sort();
        }
      }
      const timing = (el, pseudo) => getComputedStyle(el, pseudo).animationTimingFunction;
      return {
        other: Object.entries(props).filter(
          ([rule, names]) => names.some((n) => n !== 'transform' && n !== 'opacity') && !(rule === 'screen-flicker' && names.join() === 'background-color'),
        ),
        count: Object.keys(props).length,
        scan: timing(document.body, '::before'),
        flicker: timing(document.documentElement, '::after'),
      };
    });
    assert.deepEqual(found.other, []);
    assert.ok(found.count >= 12);
    assert.match(found.scan, /^steps\(100/);
    assert.equal(found.flicker, 'steps(1)'); // step-end
    await f.close();
  });

  test('the statistics block takes no room while hidden', async () => {
    const f = await session.open({ Account: { value: ACCOUNT_ACTIVE } });
    const top = () => f.page.evaluate(() => document.querySelector('#app .logo').getBoundingClientRect().top);
    const hiddenTop = await top();
    await f.page.evaluate(() => document.getElementById('stats').classList.remove('hidden'));
    assert.ok((await top()) < hiddenTop - 50, 'the column re-centres when the block shows');
    await f.close();
  });
});
