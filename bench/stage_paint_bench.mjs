// The stage's paint rate with the program's own preview in headless Chromium, run by
// stage_paint_bench.sh: one program in a room, its page on the room screen. The browser is driven
// over its debugging socket with only the Runtime and Performance domains: a test driver that
// enables the Network domain gets every WebSocket frame copied to it, which costs the page more
// than the painting does and would be measured instead. Reported: the rate the page paints and the
// page's main-thread time per painted frame (all its tasks: receiving, painting, polling, garbage
// collection).
import { spawn } from 'node:child_process';
import { mkdirSync, mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { clearNamespace, endProgram, namespaceOf } from '../tests/e2e/program_namespace.mjs';

const build = process.env.MIRUN_TEST_BUILD_DIR;
const seconds = Number(process.env.STAGE_BENCH_SECONDS ?? 10);
const work = mkdtempSync(join(tmpdir(), 'stage-bench-'));
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const children = [];

function start(file, args, env) {
  const child = spawn(file, args, { env, stdio: ['ignore', 'pipe', 'pipe'] });
  children.push(child);
  return child;
}

function waitLine(child, re, what, timeoutMs = 60000) {
  return new Promise((resolve, reject) => {
    let text = '';
    const timer = setTimeout(() => reject(new Error(`no ${what} within ${timeoutMs} ms`)), timeoutMs);
    const look = (chunk) => {
      text += chunk;
      const hit = text.match(re);
      if (hit) { clearTimeout(timer); resolve(hit); }
    };
    child.stdout.on('data', look);
    child.stderr.on('data', look);
  });
}

async function devtools(wsUrl) {
  const ws = new WebSocket(wsUrl);
  await new Promise((resolve, reject) => { ws.onopen = resolve; ws.onerror = reject; });
  let id = 0;
  const pending = new Map();
  ws.onmessage = (e) => {
    const m = JSON.parse(e.data);
    if (m.id && pending.has(m.id)) { pending.get(m.id)(m); pending.delete(m.id); }
  };
  const send = (method, params = {}) => new Promise((resolve) => {
    pending.set(++id, resolve);
    ws.send(JSON.stringify({ id, method, params }));
  });
  const evaluate = async (expression) => {
    const m = await send('Runtime.evaluate', { expression, returnByValue: true, awaitPromise: true });
    if (m.error || m.result.exceptionDetails) throw new Error(`${expression}: ${JSON.stringify(m.error ?? m.result.exceptionDetails)}`);
    return m.result.result.value;
  };
  const taskSeconds = async () => (await send('Performance.getMetrics')).result.metrics.find((x) => x.name === 'TaskDuration').value;
  return { send, evaluate, taskSeconds, close: () => ws.close() };
}

async function until(what, test, timeoutMs = 60000) {
  const end = Date.now() + timeoutMs;
  while (!(await test())) {
    if (Date.now() > end) throw new Error(`${what} not reached within ${timeoutMs} ms`);
    await sleep(200);
  }
}

let failed = false;
try {
  const service = start(join(build, 'mirun-room-service'), ['--host', '127.0.0.1', '--port', '0', '--data', join(work, 'service')], process.env);
  const servicePort = (await waitLine(service, /listening on http:\/\/127\.0\.0\.1:(\d+)/, 'service'))[1];
  mkdirSync(join(work, 'data', 'Mirun'), { recursive: true });
  const env = {
    ...process.env, LOCALAPPDATA: join(work, 'data'), XDG_DATA_HOME: join(work, 'xdg'), MIRUN_INSTANCE: 'stage-bench',
    MIRUN_SHM_NAMESPACE: namespaceOf(work), MIRUN_ICE_LOOPBACK: '1', MIRUN_SIGNAL_BASE: `http://127.0.0.1:${servicePort}`,
    MIRUN_DEBUG_SOURCE: 'synthetic', MIRUN_NO_ANALYTICS: '1', MIRUN_FAKE_MIC: '0@0',
    MIRUN_GPU_SOFTWARE: process.env.MIRUN_GPU_SOFTWARE ?? '1',  // the GPU path's preview, on a software renderer too
  };
  delete env.DISPLAY;
  delete env.WAYLAND_DISPLAY;
  delete env.MIRUN_SHELL;
  const program = start(join(build, 'mirun'), [], env);
  const url = (await waitLine(program, /Mirun UI: (\S+)/, 'UI address', 120000))[1];
  const browser = start('/usr/bin/chromium', ['--headless', '--no-sandbox', '--disable-gpu', '--no-first-run',
    '--disable-background-networking', '--disable-component-update', '--disable-sync', '--window-size=1480,900',
    '--remote-debugging-port=0', `--user-data-dir=${join(work, 'profile')}`, url], process.env);
  const port = new URL((await waitLine(browser, /DevTools listening on (ws:\S+)/, 'debugging socket'))[1]).port;
  let target;
  await until('the page target', async () => {
    target = (await (await fetch(`http://127.0.0.1:${port}/json`)).json()).find((t) => t.type === 'page' && t.url.startsWith(url.slice(0, 30)));
    return target;
  });
  const page = await devtools(target.webSocketDebuggerUrl);
  await until('the entry screen', () => page.evaluate(`document.body?.classList.contains('ready') === true`));
  await page.evaluate(`(() => { const c = document.getElementById('entryCode'); c.value = 'PNT234';
    c.dispatchEvent(new Event('input')); document.getElementById('joinBtn').click(); })()`);
  await until('the room screen', () => page.evaluate(`!document.getElementById('roomScreen').hidden`));
  // Painting is taking over a decoded picture, or putting the raw pixels where there is no worker.
  await page.evaluate(`(() => { window.__paints = 0; for (const [proto, k] of [[ImageBitmapRenderingContext.prototype, 'transferFromImageBitmap'], [CanvasRenderingContext2D.prototype, 'putImageData']]) {
    const native = proto[k];
    proto[k] = function (...a) { if (this.canvas.id === 'preview') window.__paints++; return native.apply(this, a); }; } })()`);
  await until('preview frames on the page', () => page.evaluate('window.__paints > 30'));
  await page.send('Performance.enable');
  const before = { paints: await page.evaluate('window.__paints'), task: await page.taskSeconds(), at: Date.now() };
  await sleep(seconds * 1000);
  const after = { paints: await page.evaluate('window.__paints'), task: await page.taskSeconds(), at: Date.now() };
  const size = await page.evaluate(`[document.getElementById('preview').width, document.getElementById('preview').height]`);
  const painted = after.paints - before.paints;
  console.log(JSON.stringify({
    preview: `${size[0]}x${size[1]}`,
    painted_fps: (painted / ((after.at - before.at) / 1000)).toFixed(1),
    main_thread_ms_per_frame: (((after.task - before.task) * 1000) / painted).toFixed(2),
  }));
  page.close();
} catch (e) {
  failed = true;
  console.error(`FAIL: ${e.message}`);
} finally {
  // The profile is removed once the browser has stopped writing it; the program ends on SIGTERM so
  // that it takes its shared memory with it.
  await Promise.all(children.map((c) => endProgram(c)));
  clearNamespace(namespaceOf(work));
  rmSync(work, { recursive: true, force: true, maxRetries: 10, retryDelay: 100 });
}
process.exit(failed ? 1 : 0);
