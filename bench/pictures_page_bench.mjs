// The page's picture work in headless Chromium, run by pictures_page_bench.sh: the room-item
// shrinker on a 200-frame 1024 x 1024 GIF (time until the accepted data URL, with its side tries),
// and decode-to-pixels of a 1920 x 1080 background (decoded, baked to cover the canvas, read back
// and Base64-encoded as the page sends it). The pages are served from the source folder with the
// encoder the build fetched; the bridge is a stand-in, since no program state is involved.
import { execFileSync } from 'node:child_process';
import { createServer } from 'node:http';
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { extname, join, normalize } from 'node:path';
import { createRequire } from 'node:module';

const root = join(import.meta.dirname, '..');
const { chromium } = createRequire(join(root, 'tests/e2e/package.json'))('playwright-core');
const build = process.env.MIRUN_TEST_BUILD_DIR ?? join(root, 'build');
const runs = Number(process.env.PICTURES_BENCH_RUNS ?? 3);
const work = mkdtempSync(join(tmpdir(), 'pictures-bench-'));
const vendor = { 'vendor/upng/UPNG.js': join(build, 'ui/upng/node_modules/upng-js/UPNG.js'),
  'vendor/upng/pako.min.js': join(build, 'ui/upng/node_modules/pako/dist/pako.min.js') };
const types = { '.html': 'text/html', '.js': 'text/javascript', '.css': 'text/css' };

const server = createServer((req, res) => {
  const rel = normalize(decodeURIComponent(new URL(req.url, 'http://x').pathname)).replace(/^\/+/, '');
  try {
    const body = readFileSync(vendor[rel] ?? join(root, 'ui', rel));
    res.writeHead(200, { 'Content-Type': types[extname(rel)] ?? 'application/octet-stream' }).end(body);
  } catch {
    res.writeHead(404).end();
  }
});
await new Promise((r) => server.listen(0, '127.0.0.1', r));

const ffmpeg = (out, ...args) => { execFileSync('ffmpeg', ['-hide_banner', '-loglevel', 'error', '-y', ...args, out]); return out; };
const gif = ffmpeg(join(work, 'big.gif'), '-f', 'lavfi', '-i', 'testsrc=s=1024x1024:r=25', '-frames:v', '200');
const jpg = ffmpeg(join(work, 'bg.jpg'), '-f', 'lavfi', '-i', 'testsrc2=s=1920x1080', '-frames:v', '1', '-q:v', '3');
const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];

const browser = await chromium.launch({ executablePath: '/usr/bin/chromium', headless: true,
  args: ['--headless', '--no-sandbox', '--disable-gpu', '--no-first-run', '--disable-background-networking'] });
try {
  const page = await browser.newPage();
  await page.addInitScript(() => {
    window.webkit = { messageHandlers: { bridge: { postMessage: async () => 'null' } } };
  });
  await page.goto(`http://127.0.0.1:${server.address().port}/index.html`);
  await page.waitForFunction(() => typeof shrinkRoomItem === 'function');
  await page.evaluate((b64) => {
    const bin = atob(b64);
    window.__gif = Uint8Array.from(bin, (c) => c.charCodeAt(0));
  }, readFileSync(gif).toString('base64'));

  const shrink = [];
  for (let i = 0; i < runs; i++) {
    const r = await page.evaluate(async () => {
      const t0 = performance.now();
      const out = await shrinkRoomItem(window.__gif, 'image/gif');
      return { ms: performance.now() - t0, ok: !!out.dataUrl, chars: out.dataUrl?.length ?? 0, report: lastShrinkReport };
    });
    shrink.push(r);
  }
  const bgUrl = `data:image/jpeg;base64,${readFileSync(jpg).toString('base64')}`;
  const bg = [];
  for (let i = 0; i < Math.max(5, runs); i++) {
    bg.push(await page.evaluate(async (url) => {
      const t0 = performance.now();
      const img = await decodePicture(url);
      const px = coverPixels(img, 1920, 1080);
      const t1 = performance.now();
      const args = pixelArgs(px);
      return { pixelsMs: t1 - t0, totalMs: performance.now() - t0, b64: args.rgbaB64.length };
    }, bgUrl));
  }
  const last = shrink.at(-1);
  console.log(`shrinker, 200-frame 1024x1024 GIF (${readFileSync(gif).length} bytes): median ${Math.round(median(shrink.map((r) => r.ms)))} ms` +
    ` over ${runs} (goal < 5000 ms); accepted ${shrink.every((r) => r.ok)}, ${last.chars} characters, ${last.report.frames} frames,` +
    ` in the ${last.report.where}; tries ${last.report.tries.map((t) => `${t.side}px ${t.bytes} B ${t.ms} ms`).join(', ')}`);
  console.log(`1920x1080 background: decode + cover + read back median ${median(bg.map((r) => r.pixelsMs)).toFixed(1)} ms,` +
    ` with Base64 ${median(bg.map((r) => r.totalMs)).toFixed(1)} ms over ${bg.length} (goal < 150 ms)`);
} finally {
  await browser.close();
  server.close();
  rmSync(work, { recursive: true, force: true });
}
