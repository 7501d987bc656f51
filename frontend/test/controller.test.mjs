import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import { KEYRING_ASKING, NOT_REMEMBERED } from '../src/controller.js';
import { ACCOUNT_ACTIVE, ACCOUNT_INACTIVE, SIGNED_OUT, STATUS_OFFLINE, STATUS_ONLINE, useSession } from './harness.mjs';

let browser;
let server;
let session;
useSession((env) => ({ browser, server, session } = env));

const open = (app, opts = {}) => session.open(app, opts);
const SIGNED_IN = { Account: { value: ACCOUNT_ACTIVE } };
const CONNECTED = { Account: { value: ACCOUNT_ACTIVE }, Status: { value: STATUS_ONLINE } };
const NODES = [
  { key: 'de-1', label: 'Германия 1' },
  { key: 'nl-1', label: 'Нидерланды' },
];

async function done(f) {
  assert.deepEqual(f.errors, [], 'no uncaught exception or console error');
  await f.close();
}

async function signIn(f, email = 'user@example.com', password = 'secret') {
  await f.page.fill('#login-email', email);
  await f.page.fill('#login-pass', password);
  await f.click('#login-btn');
}

// Sends the form's submit event directly, past the browser's own field checks.
async function submitRaw(f) {
  await f.page.evaluate(() => document.getElementById('login-form').dispatchEvent(new Event('submit', { cancelable: true })));
  await f.page.evaluate(async () => {
    for (let i = 0; i < 50; i++) await Promise.resolve();
  });
}

describe('start-up', () => {
  // [case, backend, view, Status called, state text, polling]
  const CASES = [
    ['signed in, offline', SIGNED_IN, 'main', true, 'OFFLINE', false],
    ['signed in, connected', CONNECTED, 'main', true, 'ONLINE', true],
    ['signed in, core exited with an error', { ...SIGNED_IN, Status: { value: { connected: false, last_error: 'xray exited' } } }, 'main', true, 'ERROR', false],
    ['signed out', { Account: { value: SIGNED_OUT } }, 'signin', false, 'OFFLINE', false],
    ['Account answers null', { Account: { value: null } }, 'signin', false, 'OFFLINE', false],
    ['Account answers a string', { Account: { value: 'yes' } }, 'signin', false, 'OFFLINE', false],
    ['Account fails', { Account: { reject: 'boom' } }, 'signin', false, 'OFFLINE', false],
    ['Status fails', { ...SIGNED_IN, Status: { reject: 'status down' } }, 'signin', true, 'OFFLINE', false],
    ['Status answers null', { ...SIGNED_IN, Status: { value: null } }, 'main', true, 'OFFLINE', false],
  ];
  for (const [name, app, view, statusCalled, state, polling] of CASES) {
    test(name, async () => {
      const f = await open({ ...app, GetStats: { value: { speed_down: 1 } } });
      const s = await f.state();
      assert.equal(s.view, view);
      assert.equal(s.appHidden, view === 'signin', 'exactly one view shown');
      assert.equal(s.state, state);
      assert.equal((await f.count('Status')) > 0, statusCalled);
      await f.runFor(3000);
      assert.equal((await f.count('GetStats')) > 0, polling);
      if (view === 'main') {
        assert.equal(await f.count('Mode'), 1);
        assert.equal(await f.count('Nodes'), 1);
      }
      const failed = 'reject' in (app.Account ?? {}) || 'reject' in (app.Status ?? {});
      assert.equal(f.warnings.some((w) => w.startsWith('init failed:')), failed);
      await done(f);
    });
  }

  test('a connected start shows the node in use, else host and port', async () => {
    // [status record, server line]
    const LINES = [
      [{ ...STATUS_ONLINE, active_node: 'АВТО' }, 'АВТО'],
      [STATUS_ONLINE, 'srv.example.com · :443'],
      [{ connected: true, server_host: 'srv.example.com', server_port: 0 }, ''],
      [{ connected: true, server_host: '', server_port: 443 }, ''],
      [{ connected: true }, ''],
    ];
    for (const [status, line] of LINES) {
      const f = await open({ ...SIGNED_IN, Status: { value: status } });
      assert.equal(await f.text('#server-info'), line, JSON.stringify(status));
      await done(f);
    }
  });
});

describe('keyring notice', () => {
  const notice = (f) =>
    f.page.evaluate(() => {
      const n = document.getElementById('keyring-notice');
      return { shown: !n.classList.contains('hidden'), text: n.textContent, warn: n.classList.contains('warn') };
    });
  const NONE = { shown: false, text: '', warn: false };
  const ASKING = { shown: true, text: KEYRING_ASKING, warn: false };
  const FAILED = { shown: true, text: NOT_REMEMBERED, warn: true };

  // [case, Login's extra keys, what the Account after it answers (null: none is asked),
  //  notice after the sign-in, notice once that Account answered]
  const CASES = [
    ['remembered at once', {}, null, NONE, NONE],
    ['no keyring at all', { not_remembered: true }, null, FAILED, FAILED],
    ['the keyring asks, the user agrees', { remembering: true }, ACCOUNT_ACTIVE, ASKING, NONE],
    ['the keyring asks, the user cancels', { remembering: true }, { ...ACCOUNT_ACTIVE, not_remembered: true }, ASKING, FAILED],
  ];
  for (const [name, extra, account, afterLogin, afterAccount] of CASES) {
    test(name, async () => {
      const f = await open({ Login: { value: { ...ACCOUNT_ACTIVE, ...extra } } });
      await f.set('Account', { defer: true });
      await signIn(f);
      assert.equal((await f.state()).view, 'main');
      assert.deepEqual(await notice(f), afterLogin);
      // Only a sign-in whose saving waits for the keyring asks again, at once.
      assert.equal(await f.count('Account'), account ? 2 : 1);
      if (account) await f.settlePending('Account', { value: account });
      assert.deepEqual(await notice(f), afterAccount);

      // Said once: later refreshes neither repeat nor drop it; a click does.
      await f.set('Account', { value: ACCOUNT_ACTIVE });
      await f.focusWindow();
      assert.deepEqual(await notice(f), afterAccount);
      if (afterAccount.shown) {
        await f.click('#keyring-notice');
        assert.deepEqual(await notice(f), NONE);
        await f.focusWindow();
        assert.deepEqual(await notice(f), NONE);
      }
      await done(f);
    });
  }

  test('the main view stays usable while the keyring asks', async () => {
    const f = await open({ Login: { value: { ...ACCOUNT_ACTIVE, remembering: true } } });
    await f.set('Account', { defer: true });
    await signIn(f);
    assert.equal(await f.text('#login-btn .btn-text'), 'ВОЙТИ');
    await f.set('Status', { value: STATUS_ONLINE });
    await f.click('#action-btn');
    assert.equal(await f.count('Connect'), 1);
    assert.equal((await f.state()).state, 'ONLINE');
    await done(f);
  });

  test('signing out takes the notice away', async () => {
    const f = await open({ Login: { value: { ...ACCOUNT_ACTIVE, not_remembered: true } } });
    await signIn(f);
    assert.deepEqual(await notice(f), FAILED);
    await f.click('#logout-link');
    assert.equal((await f.state()).view, 'signin');
    assert.deepEqual(await notice(f), NONE);
    await done(f);
  });
});

describe('sign-in', () => {
  test('trims the e-mail, keeps the password as typed, and shows the main view', async () => {
    const f = await open({ Status: { value: STATUS_ONLINE } });
    await signIn(f, '  user@example.com  ', ' pass word ');
    assert.deepEqual((await f.calls('Login')).map((c) => c.args), [['user@example.com', ' pass word ']]);
    const s = await f.state();
    assert.equal(s.view, 'main');
    assert.equal(s.state, 'ONLINE');
    assert.equal(await f.page.inputValue('#login-pass'), '');
    assert.equal(await f.page.inputValue('#login-email'), 'user@example.com');
    assert.equal(await f.text('#login-btn .btn-text'), 'ВОЙТИ');
    assert.equal(await f.page.isDisabled('#login-btn'), false);
    await f.runFor(1000);
    assert.ok((await f.count('GetStats')) >= 1, 'polling runs after a connected sign-in');
    await f.runFor(300000);
    assert.ok((await f.count('Account')) >= 2, 'account refresh runs');
    await done(f);
  });

  test('is busy while Login runs: label, disabled button, second submission ignored', async () => {
    const f = await open({ Login: { defer: true } });
    await signIn(f);
    assert.equal(await f.text('#login-btn .btn-text'), 'ВХОД…');
    assert.equal(await f.page.getAttribute('#login-btn .btn-text', 'data-text'), 'ВОЙТИ');
    assert.equal(await f.page.isDisabled('#login-btn'), true);
    await submitRaw(f);
    assert.equal(await f.count('Login'), 1);
    await f.settlePending('Login', { reject: 'неверный пароль' });
    assert.equal(await f.text('#login-btn .btn-text'), 'ВОЙТИ');
    assert.equal(await f.page.isDisabled('#login-btn'), false);
    await done(f);
  });

  // [case, e-mail, password]
  const EMPTY = [
    ['e-mail of only spaces', '   ', 'secret'],
    ['empty e-mail', '', 'secret'],
    ['empty password', 'user@example.com', ''],
  ];
  for (const [name, email, password] of EMPTY) {
    test(`${name} calls nothing`, async () => {
      const f = await open({});
      await f.page.fill('#login-email', email);
      await f.page.fill('#login-pass', password);
      await f.click('#login-btn');
      await submitRaw(f);
      await f.page.press('#login-pass', 'Enter');
      assert.equal(await f.count('Login'), 0);
      assert.equal(f.page.url(), `${server.origin}/`, 'the page never navigates');
      await done(f);
    });
  }

  // [rejection, error line]
  const FAILURES = [
    [{ reject: 'неверный e-mail или пароль' }, 'неверный e-mail или пароль'],
    [{ rejectError: 'login: connection refused' }, 'login: connection refused'],
    [{ reject: { message: 'from an object' } }, 'from an object'],
    [{ reject: 42 }, '42'],
    [{ reject: null }, 'null'],
    [{ reject: { code: 1 } }, '[object Object]'],
  ];
  test('a failure shows its text and keeps the password', async () => {
    const f = await open({});
    for (const [rejection, line] of FAILURES) {
      await f.queue('Login', rejection);
      await signIn(f, 'user@example.com', 'wrong');
      assert.equal(await f.text('#login-error'), line);
      assert.equal(await f.page.inputValue('#login-pass'), 'wrong');
      assert.equal((await f.state()).view, 'signin');
      assert.equal(await f.text('#login-btn .btn-text'), 'ВОЙТИ');
    }
    await done(f);
  });

  test('a failing Status after Login puts its text in the error line', async () => {
    const f = await open({ Status: { reject: 'status: timeout' } });
    await signIn(f);
    assert.equal(await f.text('#login-error'), 'status: timeout');
    await f.runFor(300000);
    assert.equal(await f.count('Account'), 1, 'no account refresh was started');
    await done(f);
  });
});

describe('sign-out', () => {
  for (const [name, behaviour] of [['succeeds', { value: null }], ['fails', { reject: 'logout failed' }]]) {
    test(`shows the sign-in view and stops the timers when Logout ${name}`, async () => {
      const f = await open({ ...CONNECTED, Logout: behaviour });
      await f.page.evaluate(() => {
        document.getElementById('login-email').value = 'kept@example.com';
        document.getElementById('login-error').textContent = 'old error';
      });
      await f.click('#logout-link');
      const s = await f.state();
      assert.equal(s.view, 'signin');
      assert.equal(s.appHidden, true);
      assert.equal(await f.text('#login-error'), '');
      assert.equal(await f.page.inputValue('#login-email'), 'kept@example.com');
      assert.equal(await f.text('#speed-down'), '0 KB/s');
      await f.clearCalls();
      await f.runFor(300000);
      assert.deepEqual(await f.calls(), [], 'no polling, no refresh');
      await done(f);
    });
  }

  test('is ignored while another guarded action runs', async () => {
    const f = await open({ ...SIGNED_IN, Connect: { hang: true } });
    await f.click('#action-btn');
    await f.click('#logout-link');
    assert.equal(await f.count('Logout'), 0);
    assert.equal((await f.state()).view, 'main');
    await done(f);
  });
});

describe('action button', () => {
  test('connects: transitional display, then online with polling', async () => {
    const f = await open({ ...SIGNED_IN, Connect: { defer: true }, GetStats: { value: { speed_down: 2048 } } });
    await f.click('#action-btn');
    let s = await f.state();
    assert.deepEqual([s.dot, s.state, s.stateData, s.action, s.actionDisabled], ['dot connecting', 'CONNECTING', 'CONNECTING', 'CONNECT', true]);
    await f.set('Status', { value: STATUS_ONLINE });
    await f.settlePending('Connect', { value: STATUS_ONLINE });
    s = await f.state();
    assert.deepEqual(
      [s.dot, s.state, s.online, s.action, s.actionData, s.actionOnline, s.actionDisabled, s.statsHidden, s.toggleDisabled, s.nodeDisabled],
      ['dot connected', 'ONLINE', true, 'DISCONNECT', 'DISCONNECT', true, false, false, true, true],
    );
    assert.equal(await f.count('GetStats'), 0, 'the immediate poll found the page not yet connected');
    await f.runFor(1000);
    assert.equal(await f.count('GetStats'), 1);
    assert.equal(await f.text('#speed-down'), '2.0 KB/s');
    await done(f);
  });

  test('disconnects: STOPPING, speeds reset, polling stops', async () => {
    const f = await open({ ...CONNECTED, Disconnect: { defer: true }, GetStats: { value: { speed_down: 2048, session_down: 4096 } } });
    await f.runFor(1000);
    await f.click('#action-btn');
    let s = await f.state();
    assert.deepEqual([s.dot, s.state, s.actionDisabled], ['dot connecting', 'STOPPING', true]);
    await f.set('Status', { value: STATUS_OFFLINE });
    await f.settlePending('Disconnect', { value: null });
    s = await f.state();
    assert.deepEqual(
      [s.dot, s.state, s.online, s.action, s.actionOnline, s.statsHidden, s.toggleDisabled, s.nodeDisabled],
      ['dot disconnected', 'OFFLINE', false, 'CONNECT', false, true, false, false],
    );
    assert.deepEqual([await f.text('#speed-down'), await f.text('#speed-up'), await f.text('#session-down')], ['0 KB/s', '0 KB/s', '4.0 KB']);
    const polls = await f.count('GetStats');
    await f.runFor(5000);
    assert.equal(await f.count('GetStats'), polls);
    await done(f);
  });

  // [case, backend, failing call, account answer after the failure, view]
  const FAILURES = [
    ['Connect fails, still signed in', { ...SIGNED_IN, Connect: { reject: 'start xray: not found' } }, 'start xray: not found', { value: ACCOUNT_ACTIVE }, 'main'],
    ['Connect fails, session expired', { ...SIGNED_IN, Connect: { reject: 'сессия истекла — войдите снова' } }, 'сессия истекла — войдите снова', { value: SIGNED_OUT }, 'signin'],
    ['Connect fails, Account fails too', { ...SIGNED_IN, Connect: { rejectError: 'boom' } }, 'boom', { reject: 'offline' }, 'main'],
    ['Status fails after Connect', SIGNED_IN, 'status broke', { value: ACCOUNT_INACTIVE }, 'main'],
    ['Disconnect fails', { ...CONNECTED, Disconnect: { reject: 'stop failed' } }, 'stop failed', { value: ACCOUNT_ACTIVE }, 'main'],
  ];
  for (const [name, app, text, account, view] of FAILURES) {
    test(`${name}: ERROR with the text, account re-read`, async () => {
      const f = await open(app);
      // Status has to work at start-up, or the sign-in view would show
      if (name.startsWith('Status')) await f.set('Status', { reject: 'status broke' });
      await f.queue('Account', account);
      const before = await f.count('Account');
      await f.click('#action-btn');
      const s = await f.state();
      assert.deepEqual(
        [s.dot, s.state, s.server, s.online, s.actionOnline, s.statsHidden, s.toggleDisabled, s.actionDisabled],
        ['dot disconnected', 'ERROR', text, false, false, true, false, false],
      );
      assert.equal(await f.count('Account'), before + 1);
      assert.equal(s.view, view);
      await done(f);
    });
  }

  test('a Status without a record after Connect ends the transitional display', async () => {
    const f = await open({ ...SIGNED_IN, Status: { value: STATUS_OFFLINE } });
    await f.set('Status', { value: null });
    await f.click('#action-btn');
    const s = await f.state();
    assert.deepEqual([s.dot, s.state, s.actionDisabled], ['dot disconnected', 'OFFLINE', false]);
    await done(f);
  });

  // [case, account on refresh, opens site, connects, view]
  const RENEW = [
    ['still inactive', { value: ACCOUNT_INACTIVE }, true, false, 'main'],
    ['now active', { value: ACCOUNT_ACTIVE }, false, true, 'main'],
    ['signed out', { value: SIGNED_OUT }, true, false, 'signin'],
    ['refresh fails', { reject: 'offline' }, true, false, 'main'],
  ];
  for (const [name, account, opens, connects, view] of RENEW) {
    test(`without a subscription the click re-reads the account first: ${name}`, async () => {
      const f = await open({ Account: { value: ACCOUNT_INACTIVE } });
      assert.equal((await f.state()).action, 'ПРОДЛИТЬ');
      await f.queue('Account', account);
      await f.click('#action-btn');
      const site = await f.page.getAttribute('.ext-link', 'data-url');
      assert.deepEqual((await f.calls('openURL')).map((c) => c.args[0]), opens ? [site] : []);
      assert.equal(await f.count('Connect'), connects ? 1 : 0);
      assert.equal((await f.state()).view, view);
      await done(f);
    });
  }

  test('a call that never answers keeps the page busy', async () => {
    const f = await open({ ...SIGNED_IN, Connect: { hang: true } });
    await f.click('#action-btn');
    await f.rawClick('#action-btn');
    await f.rawClick('.mode-opt[data-mode="proxy"]');
    assert.equal(await f.count('Connect'), 1);
    assert.equal(await f.count('SetMode'), 0);
    assert.equal((await f.state()).state, 'CONNECTING');
    await done(f);
  });
});

describe('mode toggle', () => {
  // [case, SetMode, Mode after a failure, active option]
  const CASES = [
    ['SetMode succeeds', { value: null }, { value: 'tun' }, 'proxy'],
    ['SetMode fails: snaps back to the backend mode', { reject: 'mode failed' }, { value: 'tun' }, 'tun'],
    ['SetMode and Mode fail: unchanged', { reject: 'mode failed' }, { reject: 'x' }, 'proxy'],
  ];
  for (const [name, setMode, mode, active] of CASES) {
    test(name, async () => {
      const f = await open({ ...SIGNED_IN, SetMode: setMode });
      if (name.startsWith('SetMode and Mode')) {
        // start from a toggle that shows proxy, so "unchanged" is visible
        await f.page.evaluate(() => document.querySelectorAll('.mode-opt').forEach((b) => b.classList.toggle('active', b.dataset.mode === 'proxy')));
        await f.set('Mode', mode);
        await f.click('.mode-opt[data-mode="tun"]');
      } else {
        await f.set('Mode', mode);
        await f.click('.mode-opt[data-mode="proxy"]');
      }
      const shown = await f.page.$$eval('.mode-opt.active', (els) => els.map((e) => e.dataset.mode));
      assert.deepEqual(shown, [active]);
      assert.equal((await f.state()).server, '', 'a mode failure is not shown');
      await done(f);
    });
  }

  test('clicks while connected do nothing', async () => {
    const f = await open(CONNECTED);
    assert.equal(await f.page.$eval('#mode-toggle', (e) => getComputedStyle(e).pointerEvents), 'none');
    await f.rawClick('.mode-opt[data-mode="proxy"]');
    assert.equal(await f.count('SetMode'), 0);
    await done(f);
  });

  test('loadMode marks the backend mode', async () => {
    const f = await open({ ...SIGNED_IN, Mode: { value: 'proxy' } });
    assert.deepEqual(await f.page.$$eval('.mode-opt.active', (els) => els.map((e) => e.dataset.mode)), ['proxy']);
    await done(f);
  });
});

describe('node select', () => {
  const options = (f) => f.page.$$eval('#node-select option', (os) => os.map((o) => [o.value, o.text]));
  const selection = (f) => f.page.$eval('#node-select', (s) => [s.selectedIndex, s.value]);

  // [case, Nodes, SelectedNode, options, selection]
  const BUILDS = [
    ['automatic choice', { value: NODES }, { value: '' }, [['', 'АВТО'], ['de-1', 'Германия 1'], ['nl-1', 'Нидерланды']], [0, '']],
    ['a stored node', { value: NODES }, { value: 'nl-1' }, [['', 'АВТО'], ['de-1', 'Германия 1'], ['nl-1', 'Нидерланды']], [2, 'nl-1']],
    ['a stored key not in the list', { value: NODES }, { value: 'gone' }, [['', 'АВТО'], ['de-1', 'Германия 1'], ['nl-1', 'Нидерланды']], [-1, '']],
    ['no list', { value: null }, { value: '' }, [['', 'АВТО']], [0, '']],
    ['odd entries', { value: [null, 7, { key: 'a' }, { key: 'b', label: 'B' }] }, { value: null }, [['', 'АВТО'], ['a', ''], ['b', 'B']], [0, '']],
    ['Nodes fails', { reject: 'nodes: 401' }, { value: 'de-1' }, [['', 'АВТО']], [0, '']],
    ['SelectedNode fails', { value: NODES }, { reject: 'x' }, [['', 'АВТО']], [0, '']],
  ];
  for (const [name, nodes, selected, opts, sel] of BUILDS) {
    test(`rebuild: ${name}`, async () => {
      const f = await open({ ...SIGNED_IN, Nodes: nodes, SelectedNode: selected });
      assert.deepEqual(await options(f), opts);
      assert.deepEqual(await selection(f), sel);
      await done(f);
    });
  }

  test('a failing reload keeps the previous options', async () => {
    const f = await open({ Nodes: { value: NODES }, SelectedNode: { value: 'de-1' } });
    await signIn(f);
    await f.click('#logout-link');
    await f.set('Nodes', { reject: 'nodes failed' });
    await signIn(f);
    assert.deepEqual((await options(f)).length, 3);
    assert.deepEqual(await selection(f), [1, 'de-1']);
    await done(f);
  });

  test('a change while offline stores the node; "АВТО" stores empty', async () => {
    const f = await open({ ...SIGNED_IN, Nodes: { value: NODES }, SetNode: { reject: 'ignored' } });
    await f.page.selectOption('#node-select', 'nl-1');
    await f.page.selectOption('#node-select', '');
    await settleAll(f);
    assert.deepEqual((await f.calls('SetNode')).map((c) => c.args), [['nl-1'], ['']]);
    await done(f);
  });

  test('a change while connected snaps back to the stored node', async () => {
    const f = await open({ ...CONNECTED, Nodes: { value: NODES }, SelectedNode: { value: 'de-1' } });
    await f.page.$eval('#node-select', (s) => {
      s.value = 'nl-1';
      s.dispatchEvent(new Event('change'));
    });
    await settleAll(f);
    assert.deepEqual(await selection(f), [1, 'de-1']);
    assert.equal(await f.count('SetNode'), 0);
    await done(f);
  });
});

async function settleAll(f) {
  await f.runFor(0);
}

describe('statistics polling', () => {
  test('once a second only while connected, calls not chained', async () => {
    const f = await open({ ...CONNECTED, GetStats: { hang: true } });
    await f.runFor(5000);
    assert.equal(await f.count('GetStats'), 6, 'the immediate poll plus five ticks');
    await done(f);
  });

  test('a failure warns in the console and keeps the figures', async () => {
    const f = await open({ ...CONNECTED, GetStats: { value: { speed_down: 3072, session_up: 2048 } } });
    await f.runFor(1000);
    await f.set('GetStats', { reject: 'stats: 502' });
    await f.runFor(1000);
    assert.deepEqual([await f.text('#speed-down'), await f.text('#session-up')], ['3.0 KB/s', '2.0 KB']);
    assert.ok(f.warnings.some((w) => w.startsWith('stats poll failed:') && w.includes('stats: 502')));
    await f.set('GetStats', { value: null });
    await f.runFor(1000);
    assert.equal(await f.text('#speed-down'), '3.0 KB/s', 'an absent record changes nothing');
    await done(f);
  });

  test('a core that stopped by itself leaves ONLINE within two seconds', async () => {
    const f = await open({ ...CONNECTED, GetStats: { value: { speed_down: 2048 } } });
    await f.runFor(1000);
    assert.equal((await f.state()).state, 'ONLINE');
    await f.set('Status', { value: { connected: false, server_host: 'srv.example.com', server_port: 443, last_error: 'xray process exited unexpectedly' } });
    await f.runFor(2000);
    const s = await f.state();
    assert.deepEqual([s.state, s.action], ['ERROR', 'CONNECT']);
    assert.equal(await f.text('#server-info'), 'xray process exited unexpectedly');
    await f.clearCalls();
    await f.runFor(3000);
    assert.equal(await f.count('GetStats'), 0, 'no polling over a stopped core');
    await done(f);
  });

  test('an answer that lands after the disconnect does not bring back old speeds', async () => {
    const f = await open({ ...CONNECTED, GetStats: { defer: true } });
    await f.set('Status', { value: STATUS_OFFLINE });
    await f.click('#action-btn');
    await f.settlePending('GetStats', { value: { speed_down: 9999 } });
    assert.equal(await f.text('#speed-down'), '0 KB/s');
    await done(f);
  });
});

describe('account refresh', () => {
  test('every five minutes while the main view is shown', async () => {
    const f = await open(SIGNED_IN);
    await f.runFor(299999);
    assert.equal(await f.count('Account'), 1);
    await f.runFor(1);
    assert.equal(await f.count('Account'), 2);
    await f.runFor(300000);
    assert.equal(await f.count('Account'), 3);
    await done(f);
  });

  test('on each window focus in the main view, never in the sign-in view', async () => {
    const f = await open({ Account: { value: SIGNED_OUT } });
    await f.focusWindow();
    assert.equal(await f.count('Account'), 1);
    await signIn(f);
    await f.set('Account', { value: ACCOUNT_ACTIVE });
    await f.focusWindow();
    await f.focusWindow();
    assert.equal(await f.count('Account'), 3);
    await done(f);
  });

  test('a signed-out answer shows the sign-in view and stops the timers but does not disconnect', async () => {
    const f = await open(CONNECTED);
    await f.queue('Account', { value: SIGNED_OUT });
    await f.focusWindow();
    assert.equal((await f.state()).view, 'signin');
    await f.clearCalls();
    await f.runFor(600000);
    assert.deepEqual(await f.calls(), []);
    // signing in again shows the connection as it is, with polling
    await signIn(f);
    const s = await f.state();
    assert.deepEqual([s.view, s.state], ['main', 'ONLINE']);
    await f.runFor(1000);
    assert.ok((await f.count('GetStats')) >= 1);
    await done(f);
  });

  // [case, refresh answer, subscription text, inactive, action label]
  const REFRESH = [
    ['becomes inactive', { value: ACCOUNT_INACTIVE }, 'подписка неактивна', true, 'ПРОДЛИТЬ'],
    ['fails: nothing changes', { reject: 'offline' }, 'до 15.06.2030', false, 'CONNECT'],
    ['a record without keys', { value: { logged_in: true } }, 'подписка неактивна', true, 'ПРОДЛИТЬ'],
    // the site could not be asked: no verdict on the subscription
    ['site unreachable', { value: { logged_in: true, email: 'user@example.com', active: false, last_error: 'сайт недоступен: timeout' } }, 'сайт недоступен: timeout', true, 'CONNECT'],
  ];
  for (const [name, answer, sub, inactive, action] of REFRESH) {
    test(`refresh: ${name}`, async () => {
      // noon UTC is the 15th in nearly every time zone
      const f = await open(SIGNED_IN);
      await f.queue('Account', answer);
      await f.focusWindow();
      const s = await f.state();
      assert.deepEqual([s.sub, s.subInactive, s.action], [sub, inactive, action]);
      await done(f);
    });
  }

  test('an unreachable site at start offers CONNECT, and a click connects instead of opening the site', async () => {
    const unreachable = { logged_in: true, email: 'user@example.com', active: false, last_error: 'сайт недоступен: timeout' };
    const f = await open({ Account: { value: unreachable }, Status: { value: STATUS_OFFLINE } });
    const s = await f.state();
    assert.deepEqual([s.sub, s.action], ['сайт недоступен: timeout', 'CONNECT']);
    await f.click('#action-btn');
    assert.equal(await f.count('Connect'), 1);
    assert.equal(await f.count('openURL'), 0);
    await done(f);
  });

  test('while connected the label stays DISCONNECT', async () => {
    const f = await open(CONNECTED);
    await f.queue('Account', { value: ACCOUNT_INACTIVE });
    await f.focusWindow();
    assert.equal((await f.state()).action, 'DISCONNECT');
    await done(f);
  });
});

describe('answers of any shape', () => {
  // [case, answer given by every operation except Account]
  const SHAPES = [
    ['arrays', { value: [1, 'x', null] }],
    ['numbers', { value: 42 }],
    ['strings', { value: 'ok' }],
    ['records with wrong types', { value: { connected: 1, server_host: {}, server_port: 'x', active_node: [], last_error: 5, key: {}, speed_down: '9', limit_bytes: true } }],
    ['rejections with odd values', { reject: { message: null } }],
  ];
  for (const [name, answer] of SHAPES) {
    test(name, async () => {
      const app = Object.fromEntries(
        ['Login', 'Logout', 'Connect', 'Disconnect', 'Status', 'Mode', 'SetMode', 'Nodes', 'SelectedNode', 'SetNode', 'GetStats'].map((op) => [op, answer]),
      );
      const f = await open({ ...app, Account: { value: { logged_in: true, email: { x: 1 }, active: 'yes', subscription_until: 7 } } });
      const steps = async () => {
        const s = await f.state();
        assert.notEqual(s.view === 'main', s.appHidden, 'exactly one view');
        if (s.view !== 'main') return false;
        await f.rawClick('#action-btn');
        await f.rawClick('.mode-opt[data-mode="proxy"]');
        await f.page.$eval('#node-select', (sel) => sel.dispatchEvent(new Event('change')));
        await f.focusWindow();
        await f.runFor(3000);
        const after = await f.state();
        assert.notEqual(after.dot, 'dot connecting', 'no transitional display left behind');
        assert.equal(after.actionDisabled, false);
        return true;
      };
      if (await steps()) await f.rawClick('#logout-link');
      assert.equal((await f.state()).view, 'signin');
      await done(f);
    });
  }
});
