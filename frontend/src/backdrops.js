// Pre-renders the page background's glow and the vignette as images.
//
// Without a GPU every scan-line step repaints the whole window, and the two
// full-window radial gradients are then recomputed for every pixel, about a
// quarter of the page's idle CPU. An image the size of the window is copied
// instead. The stylesheet keeps the gradients as the fallback: they show until
// the images exist and while the window is being resized, and the visual
// modes replace both layers with gradients of their own.

const RESIZE_QUIET_MS = 150;
// Drawing and encoding two window-size images takes up to a fifth of a second
// on a slow machine. The window is shown once the page has loaded, so the
// gradients carry the first frames and the images follow.
const AFTER_LOAD_MS = 1000;

// CSS `radial-gradient(<rx> <ry> at <cx> <cy>, stops)` drawn over a canvas of
// `w` x `h` pixels (`scale` device pixels per CSS pixel). Stops repeat their
// end colours beyond the first and last, as in CSS.
function drawEllipse(ctx, w, h, { rx, ry, cx, cy }, stops) {
  ctx.save();
  ctx.setTransform(rx, 0, 0, ry, cx, cy);
  const g = ctx.createRadialGradient(0, 0, 0, 0, 0, 1);
  for (const [offset, colour] of stops) g.addColorStop(offset, colour);
  ctx.fillStyle = g;
  // The whole canvas in the ellipse's unit space.
  ctx.fillRect(-cx / rx, -cy / ry, w / rx, h / ry);
  ctx.restore();
}

function render(doc, w, h, paint) {
  const canvas = doc.createElement('canvas');
  canvas.width = w;
  canvas.height = h;
  const ctx = canvas.getContext('2d');
  if (!ctx) return null;
  paint(ctx);
  return `url("${canvas.toDataURL('image/png')}")`;
}

export function createBackdrops(doc, win = doc.defaultView) {
  const root = doc.documentElement;
  let timer = null;

  function clear() {
    root.style.removeProperty('--root-backdrop');
    root.style.removeProperty('--vignette-backdrop');
  }

  function paint() {
    const scale = win.devicePixelRatio || 1;
    const box = root.getBoundingClientRect();
    // Device pixels, so that the image is copied without scaling.
    const rw = Math.round(box.width * scale);
    const rh = Math.round(box.height * scale);
    const vw = Math.round(win.innerWidth * scale);
    const vh = Math.round(win.innerHeight * scale);
    if (rw < 1 || rh < 1 || vw < 1 || vh < 1) return;

    // radial-gradient(ellipse 135% 95% at 50% -12%, rgba(0,255,90,.05), transparent 55%) over --bg
    const bg = win.getComputedStyle(root).getPropertyValue('--bg').trim() || '#050605';
    const glow = render(doc, rw, rh, (ctx) => {
      ctx.fillStyle = bg;
      ctx.fillRect(0, 0, rw, rh);
      drawEllipse(ctx, rw, rh, { rx: 1.35 * rw, ry: 0.95 * rh, cx: 0.5 * rw, cy: -0.12 * rh }, [
        [0, 'rgba(0, 255, 90, 0.05)'],
        [0.55, 'rgba(0, 255, 90, 0)'],
      ]);
    });
    // radial-gradient(ellipse at center, transparent 30%, rgba(0,0,0,.6) 100%):
    // the ellipse through the corners, with the box's proportions.
    const vignette = render(doc, vw, vh, (ctx) =>
      drawEllipse(ctx, vw, vh, { rx: (vw / 2) * Math.SQRT2, ry: (vh / 2) * Math.SQRT2, cx: vw / 2, cy: vh / 2 }, [
        [0.3, 'rgba(0, 0, 0, 0)'],
        [1, 'rgba(0, 0, 0, 0.6)'],
      ]),
    );
    if (!glow || !vignette) return;
    root.style.setProperty('--root-backdrop', glow);
    root.style.setProperty('--vignette-backdrop', vignette);
  }

  function paintIn(ms) {
    if (timer !== null) win.clearTimeout(timer);
    timer = win.setTimeout(() => {
      timer = null;
      paint();
    }, ms);
  }

  function onResize() {
    // A stretched image would show for a moment; the gradients are exact.
    clear();
    paintIn(RESIZE_QUIET_MS);
  }

  function start() {
    win.addEventListener('resize', onResize);
    if (doc.readyState === 'complete') paintIn(AFTER_LOAD_MS);
    else win.addEventListener('load', () => paintIn(AFTER_LOAD_MS), { once: true });
  }

  return { start };
}
