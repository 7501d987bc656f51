// Shared fixture: serves dist/ on 127.0.0.1, drives Debian's Chromium through
// playwright-core, and injects a scripted fake of the window shell's `App`
// and `Shell` before the page's script runs.
import http from 'node:http';
import { readFile } from 'node:fs/promises';
import path from 'node:path';
import { after, before } from 'node:test';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

const here = path.dirname(fileURLToPath(import.meta.url));
export const DIST = path.resolve(here, '..', 'dist');

export const CHROMIUM_ARGS = [
  '--no-sandbox',
  '--disable-gpu',
  '--disable-quic',
  '--no-first-run',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
];

export function launchBrowser() {
  return chromium.launch({ executablePath: '/usr/bin/chromium', args: CHROMIUM_ARGS });
}

const TYPES = { '.html': 'text/html; charset=utf-8', '.js': 'text/javascript', '.css': 'text/css', '.png': 'image/png' };

export async function serveDir(dir = DIST) {
  const server = http.createServer(async (req, res) => {
    const rel = decodeURIComponent(new URL(req.url, 'http://x').pathname);
    const file = path.join(dir, rel === '/' ? 'index.html' : rel);
    if (!file.startsWith(dir + path.sep)) {
      res.writeHead(403).end();
      return;
    }
    try {
      const body = await readFile(file);
      res.writeHead(200, { 'content-type': TYPES[path.extname(file)] ?? 'application/octet-stream' });
      res.end(body);
    } catch {
      res.writeHead(404).end();
    }
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const origin = `http://127.0.0.1:${server.address().port}`;
  return { origin, close: () => new Promise((resolve) => server.close(resolve)) };
}

// Runs in the page before any of its scripts. Each operation answers with
// its queued behaviours first, then with its default one:
//   { value }        resolves with a copy of value
//   { reject }       rejects with that value (the shell rejects with a string)
//   { rejectError }  rejects with an Error carrying that message
//   { hang: true }   never answers
//   { defer: true }  waits for __fake.settle(name, behaviour)
function installFake({ defaults, random }) {
  const OPS = ['Account', 'Login', 'Logout', 'Connect', 'Disconnect', 'Status', 'Mode', 'SetMode', 'Nodes', 'SelectedNode', 'SetNode', 'GetStats'];
  const calls = [];
  const queues = {};
  const waiting = [];
  const randomValue = { current: random };

  function answer(behaviour, name) {
    const b = behaviour ?? { value: null };
    if ('reject' in b) return Promise.reject(b.reject);
    if ('rejectError' in b) return Promise.reject(new Error(b.rejectError));
    if (b.hang) return new Promise(() => {});
    if (b.defer) return new Promise((resolve, reject) => waiting.push({ name, resolve, reject }));
    return Promise.resolve(b.value === undefined ? null : JSON.parse(JSON.stringify(b.value)));
  }

  const App = {};
  for (const name of OPS) {
    App[name] = (...args) => {
      calls.push({ name, args });
      const q = queues[name];
      return answer(q && q.length ? q.shift() : defaults[name], name);
    };
  }
  const Shell = {
    openURL(url) {
      calls.push({ name: 'openURL', args: [url] });
      return Promise.resolve(null);
    },
  };

  Object.defineProperty(window, 'App', { value: App, writable: true, configurable: true });
  Object.defineProperty(window, 'Shell', { value: Shell, writable: true, configurable: true });
  Math.random = () => randomValue.current;
  Object.defineProperty(window, '__fake', {
    configurable: true,
    value: {
      calls,
      set(name, behaviour) {
        defaults[name] = behaviour;
      },
      queue(name, ...behaviours) {
        (queues[name] ??= []).push(...behaviours);
      },
      random(value) {
        randomValue.current = value;
      },
      settle(name, behaviour) {
        const i = waiting.findIndex((w) => w.name === name);
        if (i < 0) throw new Error(`no pending ${name}`);
        const [w] = waiting.splice(i, 1);
        answer(behaviour).then(w.resolve, w.reject);
      },
    },
  });
}

export const ACCOUNT_ACTIVE = {
  logged_in: true,
  email: 'user@example.com',
  active: true,
  subscription_until: '2030-06-15T12:00:00Z',
};
export const ACCOUNT_INACTIVE = { logged_in: true, email: 'user@example.com', active: false, subscription_until: '' };
export const SIGNED_OUT = { logged_in: false };
export const STATUS_OFFLINE = { connected: false, server_host: '', server_port: 0, active_node: '', last_error: '' };
export const STATUS_ONLINE = { connected: true, server_host: 'srv.example.com', server_port: 443, active_node: '', last_error: '' };

const DEFAULTS = {
  Account: { value: SIGNED_OUT },
  Login: { value: ACCOUNT_ACTIVE },
  Logout: { value: null },
  Connect: { value: STATUS_ONLINE },
  Disconnect: { value: null },
  Status: { value: STATUS_OFFLINE },
  Mode: { value: 'tun' },
  SetMode: { value: null },
  Nodes: { value: [] },
  SelectedNode: { value: '' },
  SetNode: { value: null },
  GetStats: { value: null },
};

export const START = new Date('2025-01-15T12:00:00Z').getTime();

// One browser context and tab with a paused clock; each `open` loads the page
// afresh with new fake answers. Reusing the tab keeps a test at one page load.
export class Session {
  static async create(browser, origin, { viewport, timezoneId } = {}) {
    const context = await browser.newContext({ viewport: viewport ?? { width: 460, height: 720 }, timezoneId });
    // Nothing but the local server: the web font and anything else is refused.
    await context.route((url) => url.origin !== origin, (route) => route.abort());
    const page = await context.newPage();
    await page.clock.install({ time: START });
    // Real time runs between these two calls; the margin keeps the pause in the future.
    await page.clock.pauseAt(START + 60_000);
    return new Session(context, page, origin);
  }

  constructor(context, page, origin) {
    this.context = context;
    this.page = page;
    this.origin = origin;
    this.fixture = null;
    this.fake = null;
    page.on('pageerror', (err) => this.fixture?.errors.push(String(err)));
    page.on('console', (msg) => {
      if (!this.fixture) return;
      if (msg.type() === 'warning') this.fixture.warnings.push(msg.text());
      if (msg.type() === 'error' && !msg.text().startsWith('Failed to load resource')) this.fixture.errors.push(msg.text());
    });
  }

  async open(app = {}, { random = 0.5 } = {}) {
    await this.fake?.dispose();
    this.fake = await this.page.addInitScript(installFake, { defaults: { ...DEFAULTS, ...app }, random });
    this.fixture = new PageFixture(this, this.page);
    await this.page.goto(`${this.origin}/`, { waitUntil: 'domcontentloaded' });
    await settle(this.page);
    return this.fixture;
  }

  close() {
    return this.context.close();
  }
}

// A page in a context of its own, for a viewport or time zone of its own.
export async function openPage(browser, origin, { app = {}, random = 0.5, viewport, timezoneId } = {}) {
  const session = await Session.create(browser, origin, { viewport, timezoneId });
  const fixture = await session.open(app, { random });
  fixture.owned = true;
  return fixture;
}

// Fake answers resolve in microtasks; let every chain run to its end.
export async function settle(page) {
  await page.evaluate(async () => {
    for (let i = 0; i < 50; i++) await Promise.resolve();
  });
}

export class PageFixture {
  constructor(session, page) {
    this.session = session;
    this.context = session.context;
    this.page = page;
    this.errors = [];
    this.warnings = [];
    this.owned = false;
  }

  async close() {
    if (this.owned) await this.session.close();
  }

  set(name, behaviour) {
    return this.page.evaluate(([n, b]) => window.__fake.set(n, b), [name, behaviour]);
  }

  queue(name, ...behaviours) {
    return this.page.evaluate(([n, bs]) => window.__fake.queue(n, ...bs), [name, behaviours]);
  }

  async settlePending(name, behaviour) {
    await this.page.evaluate(([n, b]) => window.__fake.settle(n, b), [name, behaviour]);
    await settle(this.page);
  }

  random(value) {
    return this.page.evaluate((v) => window.__fake.random(v), value);
  }

  async calls(name) {
    const all = await this.page.evaluate(() => window.__fake.calls.map((c) => ({ ...c })));
    return name ? all.filter((c) => c.name === name) : all;
  }

  async count(name) {
    return (await this.calls(name)).length;
  }

  async clearCalls() {
    await this.page.evaluate(() => {
      window.__fake.calls.length = 0;
    });
  }

  async runFor(ms) {
    await this.page.clock.runFor(ms);
    await settle(this.page);
  }

  async click(selector) {
    await this.page.click(selector);
    await settle(this.page);
  }

  // Dispatches a click even on a disabled or pointer-less element.
  async rawClick(selector) {
    await this.page.evaluate((s) => document.querySelector(s).click(), selector);
    await settle(this.page);
  }

  async focusWindow() {
    await this.page.evaluate(() => window.dispatchEvent(new Event('focus')));
    await settle(this.page);
  }

  // What the window shell says when the window comes to the front or leaves
  // it (the active window, shown, not minimised or covered).
  async front(inFront) {
    await this.page.evaluate((v) => window.dispatchEvent(new CustomEvent('window-front', { detail: v })), inFront);
    await settle(this.page);
  }

  async press(key) {
    await this.page.keyboard.press(key);
    await settle(this.page);
  }

  text(selector) {
    return this.page.textContent(selector);
  }

  bodyMode() {
    return this.page.evaluate(() => [...document.body.classList].filter((c) => c.startsWith('mode-')).join(' ') || 'normal');
  }

  // The parts of the main view that the controller writes.
  state() {
    return this.page.evaluate(() => {
      const $ = (id) => document.getElementById(id);
      const label = $('action-btn').querySelector('.btn-text');
      return {
        view: $('auth').classList.contains('hidden') ? 'main' : 'signin',
        appHidden: $('app').classList.contains('hidden'),
        dot: $('status-dot').className,
        state: $('status-text').textContent,
        stateData: $('status-text').dataset.text,
        online: $('status-text').classList.contains('online'),
        server: $('server-info').textContent,
        action: label.textContent,
        actionData: label.dataset.text,
        actionOnline: $('action-btn').classList.contains('online'),
        actionDisabled: $('action-btn').disabled,
        statsHidden: $('stats').classList.contains('hidden'),
        toggleDisabled: $('mode-toggle').classList.contains('disabled'),
        nodeDisabled: $('node-row').classList.contains('disabled'),
        email: $('acct-email').textContent,
        sub: $('acct-sub').textContent,
        subInactive: $('acct-sub').classList.contains('inactive'),
      };
    });
  }
}

// One browser, page server and session for a whole test file; `receive` gets
// them before the file's first test runs.
export function useSession(receive) {
  const env = {};
  before(async () => {
    env.browser = await launchBrowser();
    env.server = await serveDir();
    env.session = await Session.create(env.browser, env.server.origin);
    receive(env);
  });
  after(async () => {
    await env.browser?.close();
    await env.server?.close();
  });
}
