// Runs the stylesheet's endless animations on one slow clock.
//
// Without a GPU compositor the web view repaints every change in software,
// and it ticks running CSS animations at the display rate even while their
// stepped values hold still. So the endless animations are paused and seeked
// here instead: every 120 ms, the scan-line drift's whole-pixel step (100 px
// over 12 s), which repaints the window anyway, so the flicker, the subline
// blink and the dot pulse change in the same repaint; and once a frame only
// while some animation is inside a smoothly eased stretch (the glitch bursts).
// While the page is hidden nothing runs.
//
// The key frames, durations and delays stay in the stylesheet; each animation
// is started on a tick, so all of them share the tick grid.

const STEP_MS = 120;
const FRAME_MS = 1000 / 60;

export function createEffectsClock(doc, win = doc.defaultView) {
  const origins = new WeakMap(); // animation -> clock time of its start
  const smooth = new WeakMap(); // animation -> [[from, to]] moving, eased offsets
  let zero = null;
  let timer = null;

  // Offsets (0..1 of an iteration) where the values move smoothly between
  // two key frames that differ; stepped stretches change only on ticks.
  function smoothStretches(animation) {
    let spans = smooth.get(animation);
    if (spans) return spans;
    spans = [];
    const frames = animation.effect.getKeyframes();
    for (let i = 0; i + 1 < frames.length; i++) {
      const a = frames[i];
      const b = frames[i + 1];
      if (String(a.easing).startsWith('steps') || a.easing === 'step-end' || a.easing === 'step-start') continue;
      const moves = Object.keys(a).some(
        (k) => !['offset', 'computedOffset', 'easing', 'composite'].includes(k) && a[k] !== b[k],
      );
      if (moves) spans.push([a.computedOffset, b.computedOffset]);
    }
    smooth.set(animation, spans);
    return spans;
  }

  // Milliseconds from local time `t` until the animation next enters, or
  // stays in, a smooth stretch (Infinity when it has none).
  function untilSmooth(animation, t) {
    const spans = smoothStretches(animation);
    if (spans.length === 0) return Infinity;
    const { duration, delay } = animation.effect.getComputedTiming();
    if (!(duration > 0)) return Infinity;
    if (t < delay) return delay - t;
    const p = ((t - delay) % duration) / duration;
    let best = Infinity;
    for (const [from, to] of spans) {
      if (p >= from && p < to) return 0;
      const ahead = (from > p ? from - p : 1 + from - p) * duration;
      best = Math.min(best, ahead);
    }
    return best;
  }

  function tick() {
    timer = null;
    const now = win.performance.now();
    if (zero === null) zero = now;
    const onGrid = zero + Math.floor((now - zero) / STEP_MS) * STEP_MS;
    let next = onGrid + STEP_MS - now;
    for (const animation of doc.getAnimations()) {
      if (typeof win.CSSAnimation !== 'function' || !(animation instanceof win.CSSAnimation)) continue;
      if (animation.effect.getTiming().iterations !== Infinity) continue;
      let origin = origins.get(animation);
      if (origin === undefined) {
        origin = onGrid;
        origins.set(animation, origin);
        animation.pause();
      }
      const t = now - origin;
      animation.currentTime = t;
      const wait = untilSmooth(animation, t);
      next = Math.min(next, wait === 0 ? FRAME_MS : wait);
    }
    if (!doc.hidden) timer = win.setTimeout(tick, Math.max(1, next));
  }

  function onVisibility() {
    if (doc.hidden) {
      if (timer !== null) win.clearTimeout(timer);
      timer = null;
    } else if (timer === null) {
      tick();
    }
  }

  function start() {
    doc.addEventListener('visibilitychange', onVisibility);
    if (timer === null) tick();
  }

  return { start };
}
