// The page background's glow and the vignette, drawn at build time as PNG
// images.
//
// Without a GPU every scan-line step repaints the whole window, and the two
// full-window radial gradients would be computed again for every pixel each
// time; an image is drawn instead. Both gradients are sized in percentages
// of the window, so one image stretched to the window is the same gradient
// at any size; these ramps change by less than a level between two pixels
// even at a quarter of the window's initial size, so the page stretches
// them without smoothing, and the decoded images take a sixteenth of the
// memory. Made here, the page does not draw, encode and
// hold them at run time.
import { deflateSync } from 'node:zlib';

// A quarter of the window's initial size, 460 x 720.
export const WIDTH = 115;
export const HEIGHT = 180;

const BG = [5, 6, 5]; // --bg, #050605

// The CRC-32 of PNG chunks.
const CRC_TABLE = Array.from({ length: 256 }, (_, n) => {
  let c = n;
  for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
  return c >>> 0;
});

function crc32(bytes) {
  let c = 0xffffffff;
  for (const b of bytes) c = CRC_TABLE[(c ^ b) & 0xff] ^ (c >>> 8);
  return (c ^ 0xffffffff) >>> 0;
}

function chunk(type, data) {
  const head = Buffer.alloc(8);
  head.writeUInt32BE(data.length, 0);
  head.write(type, 4, 'ascii');
  const crc = Buffer.alloc(4);
  crc.writeUInt32BE(crc32(Buffer.concat([head.subarray(4), data])), 0);
  return Buffer.concat([head, data, crc]);
}

// `channels` 3 (RGB) or 4 (RGBA); `pixel(x, y)` returns that many bytes.
function png(width, height, channels, pixel) {
  const stride = width * channels + 1;
  const raw = Buffer.alloc(stride * height);
  for (let y = 0; y < height; y++) {
    raw[y * stride] = 0; // no filter
    for (let x = 0; x < width; x++) {
      const values = pixel(x, y);
      for (let c = 0; c < channels; c++) raw[y * stride + 1 + x * channels + c] = values[c];
    }
  }
  const header = Buffer.alloc(13);
  header.writeUInt32BE(width, 0);
  header.writeUInt32BE(height, 4);
  header[8] = 8; // bits per channel
  header[9] = channels === 4 ? 6 : 2;
  return Buffer.concat([
    Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
    chunk('IHDR', header),
    chunk('IDAT', deflateSync(raw, { level: 9 })),
    chunk('IEND', Buffer.alloc(0)),
  ]);
}

// Where a pixel's centre lies on a radial gradient's ray: 0 at the centre,
// 1 on the ending ellipse.
function ray(x, y, { cx, cy, rx, ry }) {
  return Math.hypot((x + 0.5 - cx) / rx, (y + 0.5 - cy) / ry);
}

// radial-gradient(ellipse 135% 95% at 50% -12%, rgba(0,255,90,.05), transparent 55%)
// over --bg; CSS interpolates the stops premultiplied.
export function glowImage(width = WIDTH, height = HEIGHT) {
  const shape = { cx: 0.5 * width, cy: -0.12 * height, rx: 1.35 * width, ry: 0.95 * height };
  return png(width, height, 3, (x, y) => {
    const t = ray(x, y, shape);
    const alpha = t >= 0.55 ? 0 : 0.05 * (1 - t / 0.55);
    return [0, 255, 90].map((c, i) => Math.round(c * alpha + BG[i] * (1 - alpha)));
  });
}

// radial-gradient(ellipse at center, transparent 30%, rgba(0,0,0,.6) 100%):
// the ellipse through the corners, with the window's proportions.
export function vignetteImage(width = WIDTH, height = HEIGHT) {
  const shape = { cx: width / 2, cy: height / 2, rx: (width / 2) * Math.SQRT2, ry: (height / 2) * Math.SQRT2 };
  return png(width, height, 4, (x, y) => {
    const t = ray(x, y, shape);
    const alpha = t <= 0.3 ? 0 : t >= 1 ? 0.6 : (0.6 * (t - 0.3)) / 0.7;
    return [0, 0, 0, Math.round(alpha * 255)];
  });
}

// The scan lines' tile: one line of the colour at the opacity, two clear.
// An image the engine decodes once; a vector tile would bring the whole
// vector-image engine into the web process for three pixels.
export function scanLineTile([r, g, b], opacity) {
  return () => png(1, 3, 4, (x, y) => (y === 0 ? [r, g, b, Math.round(opacity * 255)] : [0, 0, 0, 0]));
}
