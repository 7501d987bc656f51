import assert from 'node:assert/strict';
import { mkdtemp, readdir, readFile, rm } from 'node:fs/promises';
import os from 'node:os';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { build } from '../build.mjs';

describe('build', () => {
  let dir;
  before(async () => {
    dir = await mkdtemp(path.join(os.tmpdir(), 'telmir-page-'));
  });
  after(() => rm(dir, { recursive: true, force: true }));

  test('writes one module script and one stylesheet and injects the site address', async () => {
    const out = path.join(dir, 'a');
    await build({ outdir: out, siteUrl: 'https://portal.example.net:8443/start?a=1&b=2' });
    const html = await readFile(path.join(out, 'index.html'), 'utf8');
    const assets = (await readdir(path.join(out, 'assets'))).sort();
    // The script, the stylesheet and its images: the glow, the vignette, the
    // scan-line tiles of the three looks and the node list's arrow at two
    // densities.
    assert.equal(assets.length, 9);
    assert.equal(assets.filter((f) => f.endsWith('.png')).length, 7);
    const js = assets.find((f) => f.endsWith('.js'));
    const css = assets.find((f) => f.endsWith('.css'));

    const scripts = html.match(/<script\b[^>]*>/g);
    assert.deepEqual(scripts, [`<script type="module" crossorigin src="./assets/${js}">`]);
    const links = html.match(/<link\b[^>]*>/g);
    assert.deepEqual(links, [`<link rel="stylesheet" href="./assets/${css}">`]);

    assert.match(html, /<a class="ext-link" data-url="https:\/\/portal\.example\.net:8443\/start\?a=1&#38;b=2">portal\.example\.net<\/a>/);
    assert.doesNotMatch(html, /%SITE_/);
    const code = await readFile(path.join(out, 'assets', js), 'utf8');
    assert.ok(code.includes('"https://portal.example.net:8443/start?a=1&b=2"'), 'openSite address in the script');

    // Nothing outside the page may hold up its load: the web font is attached by the script.
    const style = await readFile(path.join(out, 'assets', css), 'utf8');
    assert.doesNotMatch(style, /@import|url\(\s*["']?https?:/);
    for (const image of assets.filter((f) => f.endsWith('.png'))) assert.ok(style.includes(`url("./${image}")`), image);
    assert.ok(code.includes('https://fonts.googleapis.com/css2?family=JetBrains+Mono:wght@400;500;600;700;800&display=swap'));
  });

  test('falls back to the placeholder address when the setting is empty', async () => {
    const out = path.join(dir, 'b');
    await build({ outdir: out, siteUrl: '' });
    const html = await readFile(path.join(out, 'index.html'), 'utf8');
    assert.match(html, /data-url="https:\/\/telmir\.example">telmir\.example</);
  });

  for (const bad of ['not a url', 'ftp://files.example', 'javascript:alert(1)']) {
    test(`refuses the address ${JSON.stringify(bad)}`, async () => {
      await assert.rejects(build({ outdir: path.join(dir, 'c'), siteUrl: bad }), /TELMIR_SITE_URL_DEFAULT/);
    });
  }
});
