// The logo's wide glow, blurred once into a canvas behind it.
//
// Without a GPU compositor every scan-line step repaints the window, and the
// engine blurs the logo's glyphs again each time: the wide glow's 30px blur
// alone cost about a point of a core in front. Drawn once and then only
// copied, it looks the same. The stylesheet keeps the glow's values
// (--glow-wide-blur, --glow-wide-color on .logo) and drops it from the
// text-shadow while a wrap is marked glow-drawn and the look is the plain one;
// the other visual modes have glows of their own and paint them as before.
//
// Drawn once the page has loaded, and again when the logo or its wrap changes
// size (the web font arriving, a view shown, the window resized).

// How far a blur reaches: three standard deviations, a CSS blur radius being
// two of them.
const REACH = 1.5;

function drawInto(canvas, logo, win) {
  const cs = win.getComputedStyle(logo);
  const blur = parseFloat(cs.getPropertyValue('--glow-wide-blur'));
  const color = cs.getPropertyValue('--glow-wide-color').trim();
  const width = logo.offsetWidth;
  const height = logo.offsetHeight;
  if (!(blur > 0) || !color || width === 0 || height === 0) return false;
  const ctx = canvas.getContext('2d');
  // Without letter spacing the glyphs would land elsewhere than the logo's.
  if (!ctx || !('letterSpacing' in ctx)) return false;

  const dpr = win.devicePixelRatio || 1;
  const margin = Math.ceil(blur * REACH);
  canvas.width = Math.ceil((width + 2 * margin) * dpr);
  canvas.height = Math.ceil((height + 2 * margin) * dpr);
  canvas.style.width = `${width + 2 * margin}px`;
  canvas.style.height = `${height + 2 * margin}px`;
  canvas.style.left = `${logo.offsetLeft - margin}px`;
  canvas.style.top = `${logo.offsetTop - margin}px`;

  ctx.scale(dpr, dpr);
  ctx.font = `${cs.fontStyle} ${cs.fontWeight} ${cs.fontSize} ${cs.fontFamily}`;
  ctx.letterSpacing = cs.letterSpacing;
  const text = logo.dataset.text ?? logo.textContent;
  // The line box's baseline: half the leading above the font's ascent.
  const m = ctx.measureText(text);
  const ascent = m.fontBoundingBoxAscent;
  const descent = m.fontBoundingBoxDescent;
  const lineHeight = parseFloat(cs.lineHeight) || ascent + descent;
  const x = margin + logo.clientLeft + parseFloat(cs.paddingLeft);
  const y = margin + logo.clientTop + parseFloat(cs.paddingTop) + (lineHeight - ascent - descent) / 2 + ascent;
  // Only the shadow: the glyphs themselves are drawn off the canvas. Shadow
  // offset and blur are in device pixels, untouched by the scale.
  const away = (width + 2 * margin) * 2;
  ctx.shadowColor = color;
  ctx.shadowBlur = blur * dpr;
  ctx.shadowOffsetX = away * dpr;
  ctx.fillStyle = '#000';
  ctx.fillText(text, x - away, y);
  return true;
}

export function createLogoGlow(doc, win = doc.defaultView) {
  function attach(logo) {
    const wrap = logo.parentElement;
    if (!wrap || typeof win.ResizeObserver !== 'function') return;
    const canvas = doc.createElement('canvas');
    canvas.className = 'logo-glow';
    canvas.setAttribute('aria-hidden', 'true');
    wrap.insertBefore(canvas, logo);
    const draw = () => wrap.classList.toggle('glow-drawn', drawInto(canvas, logo, win));
    new win.ResizeObserver(draw).observe(logo);
    new win.ResizeObserver(draw).observe(wrap);
    doc.fonts?.addEventListener('loadingdone', draw);
  }

  // After the load, which shows the window: until then the stylesheet's own
  // glow stands, and the start does not wait for the drawing.
  return {
    start() {
      const all = () => {
        for (const logo of doc.querySelectorAll('.logo')) attach(logo);
      };
      if (doc.readyState === 'complete') all();
      else win.addEventListener('load', all, { once: true });
    },
  };
}
