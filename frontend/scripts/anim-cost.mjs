// Prints what the page's endless animations cost while the main view is
// shown and connected, in headless Chromium with software rendering: the
// renderer main thread's busy time (CDP Performance.getMetrics TaskDuration)
// and the CPU time of every Chromium process (from /proc), each per second of
// wall time. A figure to compare, not a test.
//   ANIM_SECONDS  length of each measurement (default 10)
//   ANIM_COMPARE  set to 1 to also measure a plain smooth scan-line drift and
//                 flicker in place of the stepped ones
//   ANIM_ARGS     extra Chromium switches, blank-separated
//                 (e.g. --disable-gpu-compositing)
import { existsSync, readFileSync, readdirSync } from 'node:fs';
import path from 'node:path';
import { build } from '../build.mjs';
import { chromium } from 'playwright-core';
import { ACCOUNT_ACTIVE, CHROMIUM_ARGS, DIST, STATUS_ONLINE, Session, serveDir } from '../test/harness.mjs';

const SECONDS = Number(process.env.ANIM_SECONDS) || 10;
const TICKS_PER_SECOND = 100; // USER_HZ on Linux

const PLAIN_CSS = `
  .scanlines::before { top: 0; height: 100%; animation: plain-drift 12s linear infinite; }
  @keyframes plain-drift { from { background-position: 0 0; } to { background-position: 0 100px; } }
  body { animation: plain-flicker 6s infinite; }
  @keyframes plain-flicker { 0%, 100% { opacity: 1; } 96% { opacity: .96; } 98% { opacity: 1; } }
`;

// A switch Chromium ignores, to find this run's browser process among others.
const MARKER = `--telmir-anim-cost=${process.pid}`;

function browserPid() {
  for (const entry of readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const args = readFileSync(`/proc/${entry}/cmdline`, 'utf8').split('\0');
      if (args.includes(MARKER)) return Number(entry);
    } catch {
      // gone
    }
  }
  throw new Error('cannot find the browser process');
}

function processType(pid) {
  try {
    // child processes rewrite their command line into one blank-separated string
    const type = /--type=(\S+)/.exec(readFileSync(`/proc/${pid}/cmdline`, 'utf8'));
    return type ? type[1] : 'browser';
  } catch {
    return 'gone';
  }
}

function processTree(rootPid) {
  const parents = new Map();
  for (const entry of readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const stat = readFileSync(`/proc/${entry}/stat`, 'utf8');
      const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
      parents.set(Number(entry), Number(fields[1]));
    } catch {
      // the process ended while we looked
    }
  }
  const tree = [rootPid];
  for (let i = 0; i < tree.length; i++) {
    for (const [pid, ppid] of parents) if (ppid === tree[i]) tree.push(pid);
  }
  return tree;
}

// CPU ticks per process type; a process that ends between two readings is
// left out of both.
function cpuTicks(pids) {
  const ticks = new Map();
  for (const pid of pids) {
    try {
      const stat = readFileSync(`/proc/${pid}/stat`, 'utf8');
      const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
      ticks.set(pid, Number(fields[11]) + Number(fields[12])); // utime + stime
    } catch {
      // gone
    }
  }
  return ticks;
}

async function measure(browser, server, label, extraCss) {
  const session = await Session.create(browser, server.origin, { viewport: { width: 460, height: 720 } });
  // Real time for this one: the page's own timers and the animations run freely.
  await session.page.clock.resume();
  await session.open({
    Account: { value: ACCOUNT_ACTIVE },
    Status: { value: STATUS_ONLINE },
    GetStats: { value: { speed_down: 2621440, speed_up: 348160, session_down: 1e9, session_up: 9e7, limit_bytes: 0 } },
  });
  if (extraCss) await session.page.addStyleTag({ content: extraCss });
  const cdp = await session.context.newCDPSession(session.page);
  await cdp.send('Performance.enable', { timeDomain: 'timeTicks' });
  await new Promise((r) => setTimeout(r, 2000)); // let start-up work settle

  const taskDuration = async () => (await cdp.send('Performance.getMetrics')).metrics.find((m) => m.name === 'TaskDuration').value;
  const pids = processTree(browserPid());
  const t0 = process.hrtime.bigint();
  const task0 = await taskDuration();
  const cpu0 = cpuTicks(pids);
  await new Promise((r) => setTimeout(r, SECONDS * 1000));
  const task1 = await taskDuration();
  const cpu1 = cpuTicks(pids);
  const wall = Number(process.hrtime.bigint() - t0) / 1e9;

  const percent = (ticks) => ((ticks / TICKS_PER_SECOND / wall) * 100).toFixed(1);
  const byType = new Map();
  for (const [pid, end] of cpu1) {
    if (!cpu0.has(pid)) continue;
    const type = processType(pid);
    byType.set(type, (byType.get(type) ?? 0) + end - cpu0.get(pid));
  }
  const total = [...byType.values()].reduce((a, b) => a + b, 0);
  const renderer = (((task1 - task0) / wall) * 100).toFixed(1);
  console.log(`${label} (${wall.toFixed(1)} s):`);
  console.log(`  renderer main thread (TaskDuration): ${renderer}% of a core`);
  console.log(`  all Chromium processes: ${percent(total)}% of a core (${[...byType].map(([t, v]) => `${t} ${percent(v)}%`).join(', ')})`);
  await session.close();
}

if (!existsSync(path.join(DIST, 'index.html'))) await build();
const browser = await chromium.launch({ executablePath: '/usr/bin/chromium', args: [...CHROMIUM_ARGS, MARKER, ...(process.env.ANIM_ARGS ? process.env.ANIM_ARGS.split(' ') : [])] });
const server = await serveDir();
try {
  await measure(browser, server, 'main view, connected');
  if (process.env.ANIM_COMPARE === '1') await measure(browser, server, 'with a plain smooth drift and flicker', PLAIN_CSS);
} finally {
  await browser.close();
  await server.close();
}
