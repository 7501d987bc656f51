// The node list's arrow, drawn into an image when the page starts.
//
// As a vector image in the stylesheet, these few pixels started the engine's
// whole vector-image machinery (a document of its own) in the web process,
// about 2 MiB. The same path stroked on a canvas goes through the same
// rasteriser, so the pixels are the same; the stylesheet reads the result
// from --node-arrow.

export const ARROW = { width: 10, height: 6, path: 'M1 1l4 4 4-4', color: '#00ff5a', lineWidth: 1.4 };

export function drawSelectArrow(doc, win = doc.defaultView) {
  const dpr = win.devicePixelRatio || 1;
  const canvas = doc.createElement('canvas');
  canvas.width = Math.round(ARROW.width * dpr);
  canvas.height = Math.round(ARROW.height * dpr);
  const ctx = canvas.getContext('2d');
  if (!ctx || typeof win.Path2D !== 'function') return false;
  ctx.scale(dpr, dpr);
  ctx.strokeStyle = ARROW.color;
  ctx.lineWidth = ARROW.lineWidth;
  ctx.stroke(new win.Path2D(ARROW.path));
  doc.documentElement.style.setProperty('--node-arrow', `url("${canvas.toDataURL('image/png')}")`);
  return true;
}
