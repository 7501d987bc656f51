import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import { ACCOUNT_ACTIVE, STATUS_ONLINE, openPage, useSession } from './harness.mjs';

let browser;
let server;
let session;
useSession((env) => ({ browser, server, session } = env));

const CONNECTED = { Account: { value: ACCOUNT_ACTIVE }, Status: { value: STATUS_ONLINE } };

describe('byte and speed figures', () => {
  // [value, formatBytes text]
  const BYTES = [
    [0, '0 B'],
    [1, '1 B'],
    [1023, '1023 B'],
    [1024, '1.0 KB'],
    [1536, '1.5 KB'],
    [1280, '1.3 KB'], // 1.25 rounds half up
    [1048575, '1024.0 KB'],
    [1048576, '1.0 MB'],
    [1073741823, '1024.0 MB'],
    [1073741824, '1.00 GB'],
    [1207959552, '1.13 GB'], // 1.125 rounds half up
    [5 * 1073741824, '5.00 GB'],
    [-5, '0 B'],
    [null, '0 B'],
    ['2048', '0 B'],
    [{}, '0 B'],
  ];

  test('formatBytes and formatSpeed on every figure of a statistics poll', async () => {
    const f = await session.open(CONNECTED);
    const seen = [];
    for (const [value] of BYTES) {
      await f.set('GetStats', { value: { speed_down: value, speed_up: value, session_down: value, session_up: value, limit_bytes: value } });
      await f.runFor(1000);
      seen.push([value, ...(await Promise.all(['#speed-down', '#speed-up', '#session-down', '#session-up', '#traffic-limit'].map((s) => f.text(s))))]);
    }
    const expected = BYTES.map(([value, text]) => [value, `${text}/s`, `${text}/s`, text, text, value ? text : '∞']);
    assert.deepEqual(seen, expected);
    assert.deepEqual(f.errors, []);
    await f.close();
  });

  test('an absent limit shows "∞" and missing figures show 0 B', async () => {
    const f = await session.open({ ...CONNECTED, GetStats: { value: { speed_down: 2048 } } });
    await f.runFor(1000);
    assert.deepEqual(
      await Promise.all(['#speed-down', '#speed-up', '#session-down', '#session-up', '#traffic-limit'].map((s) => f.text(s))),
      ['2.0 KB/s', '0 B/s', '0 B', '0 B', '∞'],
    );
    await f.close();
  });
});

describe('subscription end date', () => {
  // [time zone, subscription_until, subscription text]
  const DATES = [
    ['UTC', '2030-06-15T12:00:00Z', 'до 15.06.2030'],
    ['UTC', '2030-01-05', 'до 05.01.2030'],
    ['Asia/Yekaterinburg', '2030-06-15T22:30:00Z', 'до 16.06.2030'],
    ['America/New_York', '2030-06-15T02:00:00Z', 'до 14.06.2030'],
    ['UTC', '2030-12-31T23:59:59+03:00', 'до 31.12.2030'],
    ['UTC', '', 'активна'],
    ['UTC', 'not a date', 'активна'],
    ['UTC', null, 'активна'],
    ['UTC', 20300615, 'активна'],
  ];
  const zones = [...new Set(DATES.map(([zone]) => zone))];

  for (const zone of zones) {
    test(`formatDate in ${zone}`, async () => {
      const f = await openPage(browser, server.origin, { timezoneId: zone, app: { Account: { value: ACCOUNT_ACTIVE } } });
      for (const [, until, expected] of DATES.filter(([z]) => z === zone)) {
        await f.queue('Account', { value: { ...ACCOUNT_ACTIVE, subscription_until: until } });
        await f.focusWindow();
        assert.equal(await f.text('#acct-sub'), expected, `subscription_until ${JSON.stringify(until)}`);
      }
      await f.close();
    });
  }
});
