import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import { WEB_FONT_STYLESHEET } from '../src/web-font.js';
import { SIGNED_OUT, Session, useSession } from './harness.mjs';

let browser;
let server;
useSession((env) => ({ browser, server } = env));

const FONT_HOST = /^https:\/\/fonts\.googleapis\.com\//;

// The font's stylesheet link and whether it applies.
const fontSheet = (page) =>
  page.evaluate((href) => {
    const link = document.head.querySelector(`link[href="${href}"]`);
    return link && { first: document.head.firstElementChild === link, media: link.media, applied: link.sheet?.media.mediaText === 'all' };
  }, WEB_FONT_STYLESHEET);

describe('web font', () => {
  test('the page loads and works while the font service does not answer, and takes the font when it does', async () => {
    const session = await Session.create(browser, server.origin);
    try {
      let hold;
      const held = new Promise((resolve) => (hold = resolve));
      // Registered last, so it runs before the session's refusal of outside requests.
      await session.context.route(FONT_HOST, (route) => hold(route));
      const f = await session.open({ Account: { value: SIGNED_OUT } });
      await f.page.waitForLoadState('load', { timeout: 5000 });
      const route = await held;
      assert.equal(route.request().url(), WEB_FONT_STYLESHEET);
      assert.match(WEB_FONT_STYLESHEET, /family=JetBrains\+Mono:wght@400;500;600;700;800&display=swap$/);
      assert.ok((await f.count('Account')) >= 1, 'the page script ran');
      assert.equal(await f.page.isVisible('#login-form'), true);
      assert.deepEqual(await fontSheet(f.page), { first: true, media: 'print', applied: false });

      await route.fulfill({ contentType: 'text/css', body: '@font-face { font-family: "JetBrains Mono"; src: local("DejaVu Sans Mono"); }' });
      await f.page.waitForFunction(() => document.head.firstElementChild.media === 'all');
      assert.deepEqual(await fontSheet(f.page), { first: true, media: 'all', applied: true });
      assert.deepEqual(f.errors, []);
    } finally {
      await session.close();
    }
  });

  test('without a network the fallback fonts stay and nothing fails', async () => {
    const session = await Session.create(browser, server.origin);
    try {
      let refused;
      const done = new Promise((resolve) => (refused = resolve));
      await session.context.route(FONT_HOST, async (route) => {
        await route.abort('internetdisconnected');
        refused();
      });
      const f = await session.open({ Account: { value: SIGNED_OUT } });
      await done;
      // The failure reaches the page after the refusal.
      await f.page.waitForTimeout(200);
      assert.deepEqual(await fontSheet(f.page), { first: true, media: 'print', applied: false });
      const font = await f.page.evaluate(() => getComputedStyle(document.body).fontFamily);
      assert.match(font, /^"JetBrains Mono", "Cascadia Code", Consolas, monospace$/);
      assert.deepEqual(f.errors, []);
    } finally {
      await session.close();
    }
  });
});
