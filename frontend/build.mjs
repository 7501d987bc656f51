// Builds the page into dist/: index.html with one module script and one
// stylesheet under dist/assets/, and the stylesheet's two background images. The service site's address comes from
// TELMIR_SITE_URL_DEFAULT, the same build setting as the backend's.
import { mkdir, readFile, rm, writeFile } from 'node:fs/promises';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import * as esbuild from 'esbuild';
import { glowImage, scanLineTile, vignetteImage } from './backdrops.mjs';

const root = path.dirname(fileURLToPath(import.meta.url));
const DEFAULT_SITE_URL = 'https://telmir.example';

function siteAddress(raw) {
  const value = raw && raw.trim() !== '' ? raw.trim() : DEFAULT_SITE_URL;
  let url;
  try {
    url = new URL(value);
  } catch {
    throw new Error(`TELMIR_SITE_URL_DEFAULT is not a URL: ${value}`);
  }
  if (url.protocol !== 'https:' && url.protocol !== 'http:') {
    throw new Error(`TELMIR_SITE_URL_DEFAULT must be an http(s) address: ${value}`);
  }
  return { href: value, host: url.hostname };
}

// url("backdrop:NAME.png") in the stylesheet: an image drawn here, emitted
// beside the stylesheet under a name with its hash.
const BACKDROPS = {
  'glow.png': glowImage,
  'vignette.png': vignetteImage,
  'scanlines.png': scanLineTile([0x00, 0xff, 0x41], 0.025),
  'scanlines-negative.png': scanLineTile([0, 0, 0], 0.05),
  'scanlines-horror.png': scanLineTile([0xff, 0, 0], 0.05),
};
const backdrops = {
  name: 'backdrops',
  setup(b) {
    b.onResolve({ filter: /^backdrop:/ }, (args) => ({ path: args.path.slice('backdrop:'.length), namespace: 'backdrop' }));
    b.onLoad({ filter: /.*/, namespace: 'backdrop' }, (args) => {
      const draw = BACKDROPS[args.path];
      if (!draw) return { errors: [{ text: `no backdrop ${args.path}` }] };
      return { contents: draw(), loader: 'file' };
    });
  },
};

function escapeHtml(text) {
  return text.replace(/[&<>"']/g, (c) => `&#${c.charCodeAt(0)};`);
}

export async function build({ outdir = path.join(root, 'dist'), siteUrl = process.env.TELMIR_SITE_URL_DEFAULT } = {}) {
  const site = siteAddress(siteUrl);
  await rm(outdir, { recursive: true, force: true });
  await mkdir(outdir, { recursive: true });

  const result = await esbuild.build({
    absWorkingDir: root,
    entryPoints: { index: 'src/main.js', style: 'src/style.css' },
    bundle: true,
    format: 'esm',
    minify: true,
    // Chromium-based and WebKit-based web views both host the page.
    target: ['chrome100', 'safari15'],
    outdir: path.join(outdir, 'assets'),
    entryNames: '[name]-[hash]',
    assetNames: '[name]-[hash]',
    plugins: [backdrops],
    loader: { '.png': 'file' },
    define: { __SITE_URL__: JSON.stringify(site.href) },
    external: ['https://*', 'http://*'],
    metafile: true,
    logLevel: 'warning',
  });

  const outputs = Object.keys(result.metafile.outputs)
    .map((p) => path.relative(outdir, path.resolve(root, p)))
    .filter((p) => !p.endsWith('.png'));
  const script = outputs.filter((p) => p.endsWith('.js'));
  const styles = outputs.filter((p) => p.endsWith('.css'));
  if (script.length !== 1 || styles.length !== 1) {
    throw new Error(`expected one script and one stylesheet, got ${outputs.join(', ')}`);
  }

  const tags = [
    `<script type="module" crossorigin src="./${script[0]}"></script>`,
    `<link rel="stylesheet" href="./${styles[0]}">`,
  ].join('\n  ');
  const template = await readFile(path.join(root, 'index.html'), 'utf8');
  const html = template
    .replace('<!--assets-->', tags)
    .replaceAll('%SITE_URL%', escapeHtml(site.href))
    .replaceAll('%SITE_HOST%', escapeHtml(site.host));
  await writeFile(path.join(outdir, 'index.html'), html);
  return { outdir, script: script[0], stylesheet: styles[0], site };
}

if (process.argv[1] === fileURLToPath(import.meta.url)) {
  const outdir = process.argv[2] ? path.resolve(process.argv[2]) : undefined;
  build({ outdir }).then(
    (r) => console.log(`built ${path.relative(process.cwd(), r.outdir) || '.'}: ${r.script}, ${r.stylesheet} (site ${r.site.href})`),
    (err) => {
      console.error(err.message);
      process.exit(1);
    },
  );
}
