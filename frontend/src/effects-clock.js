// Runs the stylesheet's endless animations on a clock of their own.
//
// Without a GPU compositor every change on the page is a rendering update
// and a repaint in software, and the number of updates costs more than their
// size; the web view would also tick running CSS animations at the display
// rate while their stepped values hold still. So the endless animations are
// paused here and seeked only when their value changes:
//  - a stepped change (the scan-line drift, the flicker, the subline blink,
//    the dot pulse) is shown at the next tick of a 120 ms grid, the drift's
//    own step, so that they all share the drift's repaint;
//  - smoothly eased stretches (the glitch bursts) are seeked on a grid of
//    half steps, every other of which is a step and shares its repaint.
//
// The clock rests while the window is not in front of the user (the window
// shell's 'window-front' event says so) or the page is hidden: the effects
// stand where they are, and go on from there when it runs again.
//
// Key frames, durations and delays stay in the stylesheet; an animation is
// taken over where it stands when it starts.

export const STEP_MS = 120;
// Inside a smooth stretch the animation is seeked on this grid: about 16
// frames a second rather than the display's 60, each a rendering update and a
// repaint, and half of them the drift's own. The glitch bursts of a 6 s
// animation have their key frames on it; those of an 8 s one every 80 ms,
// and every third of them on it.
export const BURST_MS = STEP_MS / 2;

const EPSILON = 1e-9;

// { n, start } of a steps() easing, or null for a smooth one.
function stepsOf(easing) {
  if (easing === 'step-end') return { n: 1, start: false };
  if (easing === 'step-start') return { n: 1, start: true };
  const m = /^steps\(\s*(\d+)\s*(?:,\s*([a-z-]+)\s*)?\)$/.exec(String(easing));
  return m ? { n: Number(m[1]), start: m[2] === 'start' || m[2] === 'jump-start' } : null;
}

const TIMING_KEYS = new Set(['offset', 'computedOffset', 'easing', 'composite']);

// Where in an iteration (0..1) the animation's value jumps, and the
// stretches where it moves smoothly.
function shapeOf(animation) {
  const frames = animation.effect.getKeyframes();
  const changes = new Set([0]);
  const spans = [];
  for (let i = 0; i + 1 < frames.length; i++) {
    const a = frames[i];
    const b = frames[i + 1];
    const from = a.computedOffset;
    const to = b.computedOffset;
    const moves = Object.keys({ ...a, ...b }).some((k) => !TIMING_KEYS.has(k) && a[k] !== b[k]);
    if (!moves || to <= from) continue;
    const steps = stepsOf(a.easing);
    if (!steps) {
      spans.push([from, to]);
      continue;
    }
    for (let k = steps.start ? 0 : 1; k <= (steps.start ? steps.n - 1 : steps.n); k++) {
      changes.add(from + ((to - from) * k) / steps.n);
    }
  }
  return { changes: [...changes].map((c) => (c >= 1 - EPSILON ? 0 : c)).sort((x, y) => x - y), spans };
}

// Local times (ms since the animation's start) of an animation's shape.
function progress({ delay, duration }, t) {
  const i = Math.floor((t - delay) / duration);
  return { i, p: (t - delay - i * duration) / duration };
}

function inSmooth(s, t) {
  if (s.spans.length === 0 || t < s.delay) return false;
  const { p } = progress(s, t);
  return s.spans.some(([from, to]) => p >= from - EPSILON && p < to - EPSILON);
}

// The first local time after t where a smooth stretch begins.
function nextSmooth(s, t) {
  if (s.spans.length === 0) return Infinity;
  if (t < s.delay) return s.delay + s.spans[0][0] * s.duration;
  const { i, p } = progress(s, t);
  let best = Infinity;
  for (const [from] of s.spans) {
    const at = from > p + EPSILON ? i + from : i + 1 + from;
    best = Math.min(best, s.delay + at * s.duration);
  }
  return best;
}

// The first local time after t where a stepped value changes.
function nextChange(s, t) {
  if (t < s.delay - EPSILON) return s.delay;
  const { i, p } = progress(s, t);
  const c = s.changes.find((x) => x > p + EPSILON);
  return s.delay + (c === undefined ? i + 1 + s.changes[0] : i + c) * s.duration;
}

export function createEffectsClock(doc, win = doc.defaultView) {
  // animation -> { origin: clock time of its start, duration, delay, changes,
  // spans, due: local time of its next stepped change, smooth: it was inside
  // a smooth stretch when last seeked }. The shape is read once: reading an
  // animation brings the page's style up to date.
  const adopted = new Map();
  // Clock time: real time less the time spent resting.
  let base = 0;
  let since = null; // real time the clock last started running; null at rest
  let lastGrid = -1;
  let timer = null;
  let front = true; // until the window shell says otherwise
  let started = false;

  // element -> its animations inside a smooth stretch. Such an element
  // carries data-burst, for what only matters while it moves: the glitch
  // copies blend only then, because a blended element makes the web view
  // paint everything under it a second time, into a group of its own, on
  // every repaint, even while the copy is transparent.
  const bursting = new Map();

  const now = () => (since === null ? base : base + win.performance.now() - since);
  const gridIndex = (t) => Math.floor(t / STEP_MS + EPSILON);
  const halfStepAfter = (t) => (Math.floor(t / BURST_MS + EPSILON) + 1) * BURST_MS;
  const halfStepFrom = (t) => Math.ceil(t / BURST_MS - EPSILON) * BURST_MS;

  function markSmooth(animation, s, smooth) {
    s.smooth = smooth;
    const el = animation.effect.target;
    if (!el) return;
    const set = bursting.get(el) ?? new Set();
    if (smooth) set.add(animation);
    else set.delete(animation);
    if (set.size > 0) {
      bursting.set(el, set);
      if (!el.hasAttribute('data-burst')) el.setAttribute('data-burst', '');
    } else if (bursting.delete(el) || el.hasAttribute('data-burst')) {
      el.removeAttribute('data-burst');
    }
  }

  function seek(animation, s, local) {
    animation.currentTime = local;
    markSmooth(animation, s, inSmooth(s, local));
    s.due = nextChange(s, local);
  }

  function drop(animation) {
    const s = adopted.get(animation);
    if (s) markSmooth(animation, s, false);
    adopted.delete(animation);
  }

  function tick() {
    timer = null;
    const t = now();
    const grid = gridIndex(t) > lastGrid;
    if (grid) lastGrid = gridIndex(t);
    for (const [animation, s] of adopted) {
      // Its rule stopped applying or its element left the page.
      if (animation.playState === 'idle') {
        drop(animation);
        continue;
      }
      const local = t - s.origin;
      if (s.smooth || inSmooth(s, local) || (grid && local >= s.due - EPSILON)) seek(animation, s, local);
    }
    schedule();
  }

  function cancel() {
    if (timer !== null) win.clearTimeout(timer);
    timer = null;
  }

  function schedule() {
    cancel();
    if (since === null) return;
    const t = now();
    let wake = Infinity;
    for (const s of adopted.values()) {
      const local = t - s.origin;
      if (s.smooth || inSmooth(s, local)) {
        wake = Math.min(wake, halfStepAfter(t));
        continue;
      }
      const due = s.origin + s.due;
      const onGrid = Math.max(lastGrid + 1, Math.ceil(due / STEP_MS - EPSILON)) * STEP_MS;
      wake = Math.min(wake, onGrid, halfStepFrom(s.origin + nextSmooth(s, local)));
    }
    if (wake !== Infinity) timer = win.setTimeout(tick, Math.max(0, wake - t));
  }

  // Takes over an endless CSS animation where it stands; the rest run as the
  // stylesheet says.
  function adopt(animation) {
    if (!(animation instanceof win.CSSAnimation) || adopted.has(animation)) return false;
    const { iterations, duration, delay } = animation.effect.getComputedTiming();
    if (iterations !== Infinity || !(duration > 0)) return false;
    // Its start moved back onto the grid, less than a step: its stepped
    // changes then fall on the grid, and so do the glitch bursts' key
    // frames, a whole number of half steps apart.
    const origin = Math.floor((now() - (animation.currentTime ?? 0)) / STEP_MS + EPSILON) * STEP_MS;
    const local = now() - origin;
    animation.pause();
    const s = { origin, duration, delay, ...shapeOf(animation), smooth: false };
    adopted.set(animation, s);
    seek(animation, s, local);
    return true;
  }

  const sameAnimation = (animation, event) =>
    animation.effect.target === event.target &&
    animation.animationName === event.animationName &&
    (animation.effect.pseudoElement ?? '') === (event.pseudoElement ?? '');

  function onStart(event) {
    if (typeof event.target?.getAnimations !== 'function') return;
    let any = false;
    // With the subtree: animations of ::before and ::after belong to it.
    for (const animation of event.target.getAnimations({ subtree: true })) {
      if (sameAnimation(animation, event)) any = adopt(animation) || any;
    }
    if (any) schedule();
  }

  // Cancelled when its element left the page or its rule stopped applying.
  function onCancel(event) {
    for (const animation of adopted.keys()) {
      if (!sameAnimation(animation, event)) continue;
      drop(animation);
      if (animation.playState !== 'idle') animation.cancel();
    }
  }

  // Runs exactly while the window is in front and the page is shown.
  function update() {
    const run = started && front && !doc.hidden;
    if (run === (since !== null)) return;
    if (run) {
      since = win.performance.now();
      schedule();
    } else {
      base = now();
      since = null;
      cancel();
    }
  }

  function start() {
    if (typeof win.CSSAnimation !== 'function' || started) return;
    started = true;
    doc.addEventListener('animationstart', onStart, true);
    doc.addEventListener('animationcancel', onCancel, true);
    doc.addEventListener('visibilitychange', update);
    win.addEventListener('window-front', (event) => {
      front = event.detail !== false;
      update();
    });
    // Those that started before this script ran.
    for (const animation of doc.getAnimations()) adopt(animation);
    update();
  }

  return { start, now };
}
