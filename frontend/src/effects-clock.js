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
// The key frames, durations and delays stay in the stylesheet; an animation
// is taken over where it stands when it starts.

const STEP_MS = 120;
const FRAME_MS = 1000 / 60;

export function createEffectsClock(doc, win = doc.defaultView) {
  // animation -> { origin: clock time of its start, duration, delay, spans:
  // smooth stretches }. Read once: the animations' getters bring the page's
  // style up to date, and the tests' fake clock runs an hour of ticks at once.
  const adopted = new Map();
  let zero = null;
  let timer = null;

  // Offsets (0..1 of an iteration) where the values move smoothly between
  // two key frames that differ; stepped stretches change only on ticks.
  function smoothStretches(animation) {
    const spans = [];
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
    return spans;
  }

  // Milliseconds from local time `t` until the animation next enters, or
  // stays in, a smooth stretch (Infinity when it has none).
  function untilSmooth({ spans, duration, delay }, t) {
    if (spans.length === 0 || !(duration > 0)) return Infinity;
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

  // Takes over an endless CSS animation where it stands; the rest run as the
  // stylesheet says.
  function adopt(animation) {
    if (!(animation instanceof win.CSSAnimation) || adopted.has(animation)) return;
    const { iterations, duration, delay } = animation.effect.getComputedTiming();
    if (iterations !== Infinity) return;
    const origin = win.performance.now() - (animation.currentTime ?? 0);
    animation.pause();
    adopted.set(animation, { origin, duration, delay, spans: smoothStretches(animation) });
  }

  const sameAnimation = (animation, event) =>
    animation.effect.target === event.target &&
    animation.animationName === event.animationName &&
    (animation.effect.pseudoElement ?? '') === (event.pseudoElement ?? '');

  function onStart(event) {
    if (typeof event.target?.getAnimations !== 'function') return;
    // With the subtree: animations of ::before and ::after belong to it.
    for (const animation of event.target.getAnimations({ subtree: true })) if (sameAnimation(animation, event)) adopt(animation);
  }

  // Cancelled when its element left the page or its rule stopped applying.
  // A tick between the cancellation and this event seeks it, which brings it
  // back as a paused animation of its own; cancel that too.
  function onCancel(event) {
    for (const animation of adopted.keys()) {
      if (!sameAnimation(animation, event)) continue;
      adopted.delete(animation);
      if (animation.playState !== 'idle') animation.cancel();
    }
  }

  function tick() {
    timer = null;
    const now = win.performance.now();
    if (zero === null) zero = now;
    const onGrid = zero + Math.floor((now - zero) / STEP_MS) * STEP_MS;
    let next = onGrid + STEP_MS - now;
    for (const [animation, state] of adopted) {
      const t = now - state.origin;
      animation.currentTime = t;
      const wait = untilSmooth(state, t);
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
    if (typeof win.CSSAnimation !== 'function') return;
    doc.addEventListener('animationstart', onStart, true);
    doc.addEventListener('animationcancel', onCancel, true);
    // Those that started before this script ran.
    for (const animation of doc.getAnimations()) adopt(animation);
    doc.addEventListener('visibilitychange', onVisibility);
    if (timer === null) tick();
  }

  return { start };
}
