// The browser shell's bridge and the data files under hostile input, through the real program:
// deep JSON in bodies and files, oversized and endless bodies, the largest pictures, a crowd of
// idle connections and a program short of file descriptors. Run by test_bridge_limits.sh in a
// network namespace.
import { spawn } from 'node:child_process';
import { mkdirSync, mkdtempSync, readdirSync, rmSync, writeFileSync } from 'node:fs';
import { connect } from 'node:net';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { checks } from './checks.mjs';
import { clearNamespace, endProgram, namespaceOf } from './program_namespace.mjs';

const program = process.env.MIRUN_PROGRAM ?? join(process.env.MIRUN_TEST_BUILD_DIR, 'mirun');
const work = mkdtempSync(join(tmpdir(), 'mirun-bridge-'));
const ns = namespaceOf(work);
const started = [];
const { check, fail, finish } = checks('bridge limits');

const depth = 150000;
const shapes = {
  'array in an object with a second key': `{"a":${'['.repeat(depth)}${']'.repeat(depth)},"b":1}`,
  'deep objects': `${'{"a":'.repeat(depth)}1${'}'.repeat(depth)}`,
  'deep arrays': `${'['.repeat(depth)}${']'.repeat(depth)}`,
};

function startProgram(name, { files = {}, prefix = [] } = {}) {
  const data = join(work, name);
  mkdirSync(join(data, 'Mirun'), { recursive: true });
  for (const [file, text] of Object.entries(files)) writeFileSync(join(data, 'Mirun', file), text);
  const env = { ...process.env, LOCALAPPDATA: data, MIRUN_NAME: 'みるん', MIRUN_SHM_NAMESPACE: ns };
  delete env.DISPLAY;
  delete env.MIRUN_SHELL;
  const [cmd, ...args] = [...prefix, program];
  const app = spawn(cmd, args, { env, stdio: ['ignore', 'pipe', 'pipe'] });
  started.push(app);
  const seen = { log: '', exited: null };
  app.stderr.on('data', (c) => (seen.log += c));
  app.on('exit', (code, signal) => (seen.exited = signal ?? code));
  return new Promise((resolve, reject) => {
    let out = '';
    const timer = setTimeout(() => reject(new Error(`${name}: no UI address printed`)), 120000);
    app.stdout.on('data', (chunk) => {
      out += chunk;
      const m = out.match(/^Mirun UI: http:\/\/127\.0\.0\.1:(\d+)\/([0-9a-f]+)\/index\.html$/m);
      if (m) {
        clearTimeout(timer);
        resolve({ app, seen, port: Number(m[1]), token: m[2] });
      }
    });
    app.on('exit', (code, signal) => {
      clearTimeout(timer);
      reject(new Error(`${name}: program ended early (${signal ?? code})\n${seen.log.slice(-2000)}`));
    });
  });
}

// One request on its own connection; the answer's status and body, or status 0 when the
// connection ended without one.
function request(port, head, body = '', { timeoutMs = 30000 } = {}) {
  return new Promise((resolve) => {
    const sock = connect(port, '127.0.0.1');
    let raw = Buffer.alloc(0);
    let error = '';
    const done = () => {
      clearTimeout(timer);
      sock.destroy();
      const text = raw.toString('utf8');
      const end = text.indexOf('\r\n\r\n');
      resolve({ status: text.startsWith('HTTP/1.1 ') ? Number(text.slice(9, 12)) : 0, body: end < 0 ? error : text.slice(end + 4) });
    };
    const timer = setTimeout(done, timeoutMs);
    sock.on('connect', () => sock.end(Buffer.concat([Buffer.from(head), Buffer.from(body)])));
    sock.on('data', (c) => (raw = Buffer.concat([raw, c])));
    sock.on('error', (e) => { error = e.code ?? e.message; done(); });
    sock.on('close', done);
  });
}

function invokeHead(app, command, extra = '') {
  return `POST /${app.token}/invoke/${command} HTTP/1.1\r\nHost: 127.0.0.1:${app.port}\r\nConnection: close\r\n${extra}`;
}

function invoke(app, command, body = '{}', opts) {
  return request(app.port, invokeHead(app, command, `Content-Length: ${Buffer.byteLength(body)}\r\n\r\n`), body, opts);
}

async function timed(promise) {
  const t0 = Date.now();
  const r = await promise;
  return { ...r, ms: Date.now() - t0 };
}

// get_app_version answers within a second while something else goes on.
async function stillAnswers(app, what) {
  const r = await timed(invoke(app, 'get_app_version', '{}', { timeoutMs: 5000 }));
  check(`${what}: get_app_version answers within 1 s`, r.status === 200 && r.body === '"0.8.5"' && r.ms < 1000,
    `${r.status} ${r.body} ${r.ms} ms${app.seen.exited === null ? '' : `; the program ended (${app.seen.exited}): ${app.seen.log.slice(-1500)}`}`);
}

// Streams a body of `size` bytes in 1 MiB pieces, stopping as soon as an answer arrives.
function streamBody(app, command, size, { chunked }) {
  return new Promise((resolve) => {
    const sock = connect(app.port, '127.0.0.1');
    let raw = '';
    let sent = 0;
    let finished = false;
    const piece = Buffer.alloc(1 << 20, 0x20);
    const finish = () => {
      if (finished) return;
      finished = true;
      sock.destroy();
      resolve({ status: raw.startsWith('HTTP/1.1 ') ? Number(raw.slice(9, 12)) : 0, sent, body: raw.slice(raw.indexOf('\r\n\r\n') + 4) });
    };
    const pump = () => {
      // One piece per turn of the event loop: a write the kernel takes at once must not keep the
      // answer from being read.
      if (!finished && !raw && sent < size) {
        const chunk = chunked ? Buffer.concat([Buffer.from(`${piece.length.toString(16)}\r\n`), piece, Buffer.from('\r\n')]) : piece;
        sent += piece.length;
        if (!sock.write(chunk)) sock.once('drain', pump);
        else setImmediate(pump);
        return;
      }
      if (!finished && sent >= size && chunked) sock.write('0\r\n\r\n');
    };
    sock.on('connect', () => {
      sock.write(invokeHead(app, command, chunked ? 'Transfer-Encoding: chunked\r\n\r\n' : `Content-Length: ${size}\r\n\r\n`));
      setTimeout(pump, 50);
    });
    sock.on('data', (c) => {
      raw += c.toString('utf8');
      if (raw.includes('\r\n\r\n')) setTimeout(finish, 100);
    });
    sock.on('error', finish);
    sock.on('close', finish);
  });
}

function idleConnections(port, n) {
  return Promise.all(Array.from({ length: n }, () => new Promise((resolve) => {
    const s = connect(port, '127.0.0.1');
    s.on('connect', () => resolve(s));
    s.on('error', () => resolve(s));
  })));
}

const fdCount = (pid) => readdirSync(`/proc/${pid}/fd`).length;
const count = (text, needle) => text.split(needle).length - 1;
// How often a line shows in the program's log, once it has shown at all (standard error may lag
// behind the answer that followed it).
async function logCount(app, needle) {
  for (let i = 0; i < 50 && count(app.seen.log, needle) === 0; i++) await new Promise((r) => setTimeout(r, 100));
  await new Promise((r) => setTimeout(r, 200));
  return count(app.seen.log, needle);
}

try {
  // Deep nesting in both data files must not stop the start or the entry screen.
  const app = await startProgram('main', { files: { 'appearance.json': shapes['array in an object with a second key'],
    'entry.json': shapes['deep objects'] } });
  check('deep appearance.json: one warning', await logCount(app, '見た目設定の読込に失敗（既定値を使用）') === 1,
    app.seen.log.slice(-2000));
  const entry = await invoke(app, 'get_entry_config');
  check('deep entry.json: the defaults', entry.status === 200 && JSON.parse(entry.body).name === 'みるん' &&
    JSON.parse(entry.body).bg_dir === 1, `${entry.status} ${entry.body}`);
  check('deep entry.json: one warning', await logCount(app, '入室前設定の読込に失敗（既定値を使用）') === 1,
    app.seen.log.slice(-2000));

  for (const [shape, text] of Object.entries(shapes)) {
    for (const command of ['get_state', 'get_app_version', 'join_room']) {
      const r = await invoke(app, command, text);
      check(`${shape} to ${command} refused with a text`, r.status === 400 && JSON.parse(r.body).includes('nest'),
        `${r.status} ${r.body.slice(0, 200)}`);
    }
  }
  check('deep bodies: the program lives', app.seen.exited === null, String(app.seen.exited));
  await stillAnswers(app, 'after deep bodies');

  // Too large: refused from the header, or once a chunked body passes the limit, while other calls go on.
  for (const chunked of [false, true]) {
    const what = chunked ? 'chunked body' : '200 MB body';
    const big = timed(streamBody(app, 'get_state', 200 << 20, { chunked }));
    await stillAnswers(app, `during a ${what}`);
    const r = await big;
    check(`${what} answered 413 long before its end`, r.status === 413 && r.sent < 64 << 20,
      `${r.status} after ${r.sent} bytes, ${r.ms} ms`);
  }

  // A large body within the limit takes seconds to parse; other calls keep answering meanwhile.
  const heavy = `{"x":[${'[],'.repeat((15 << 20) / 3)}[]]}`;
  let heavyDone = false;
  const parsing = timed(invoke(app, 'get_state', heavy, { timeoutMs: 180000 })).finally(() => (heavyDone = true));
  let slowest = 0;
  let pings = 0;
  while (!heavyDone) {
    const r = await timed(invoke(app, 'get_app_version', '{}', { timeoutMs: 5000 }));
    if (heavyDone) break;
    pings++;
    slowest = Math.max(slowest, r.status === 200 ? r.ms : Infinity);
    await new Promise((res) => setTimeout(res, 100));
  }
  const parsed = await parsing;
  check('the 15 MB body is answered', parsed.status === 200, `${parsed.status} ${parsed.body.slice(0, 200)}`);
  check('calls during the 15 MB body answer within 1 s', slowest < 1000,
    `slowest of ${pings} took ${slowest} ms, the body ${parsed.ms} ms`);

  // Picture commands take their largest picture, and what a refused one hears is the command's own
  // text; an ordinary command still stops at the small limit.
  const pixels = (w, h, cut = 0) => Buffer.alloc(w * h * 4 - cut, 0x80).toString('base64');
  const largest = await invoke(app, 'add_image_layer', `{"rgbaB64":"${pixels(4096, 4096)}","width":4096,"height":4096}`,
    { timeoutMs: 180000 });
  check('a 4096 × 4096 picture (90 MB) becomes an image layer', largest.status === 200 && /^"image:\d+"$/.test(largest.body),
    `${largest.status} ${largest.body.slice(0, 200)}`);
  for (const [command, w, h, cut, text] of [
    ['set_image_source', 2048, 1536, 3, '画像データのサイズが width×height×4 と一致しません'],
    ['add_image_layer', 4097, 4096, 0, '画像サイズが不正です（4097x4096）'],
    ['set_peer_image_pixels', 2048, 1536, 0, null],
  ]) {
    const r = await invoke(app, command, `{"userId":"nobody","rgbaB64":"${pixels(w, h, cut)}","width":${w},"height":${h}}`,
      { timeoutMs: 180000 });
    check(`${command} with ${w} × ${h}: ${text ?? 'accepted'}`,
      text ? r.status === 400 && JSON.parse(r.body) === text : r.status === 200 && r.body === 'null', `${r.status} ${r.body.slice(0, 200)}`);
  }
  const ordinary = await invoke(app, 'get_state', `{"x":"${'x'.repeat(17 << 20)}"}`);
  check('an ordinary command keeps the small limit', ordinary.status === 413, `${ordinary.status}`);
  await stillAnswers(app, 'after the pictures');

  // Far more callers at once than the bridge holds connections, through fetch's own pool, which
  // keeps connections between calls: every call is answered, in the second round over kept ones too.
  for (const round of ['first', 'second']) {
    const url = `http://127.0.0.1:${app.port}/${app.token}/invoke/get_app_version`;
    const results = await Promise.all(Array.from({ length: 500 }, () => fetch(url, { method: 'POST', body: '{}' })
      .then(async (r) => (r.status === 200 && (await r.text()) === '"0.8.5"' ? 'ok' : `${r.status}`),
        (e) => `${e.message} (${e.cause?.code ?? e.cause?.message})`)));
    const lost = results.filter((r) => r !== 'ok');
    check(`500 calls at once, ${round} round: all answered`, lost.length === 0,
      `${lost.length} not: ${[...new Set(lost)].join(', ')}`);
  }

  // A crowd of idle connections: the idle give way, the program keeps few descriptors.
  const before = fdCount(app.app.pid);
  const crowd = await idleConnections(app.port, 2000);
  await new Promise((r) => setTimeout(r, 500));
  await stillAnswers(app, 'with 2000 idle connections');
  check('idle connections are capped', fdCount(app.app.pid) < before + 100, `${before} -> ${fdCount(app.app.pid)}`);
  crowd.forEach((s) => s.destroy());

  // Out of descriptors: the accept loop makes room and keeps answering.
  const starved = await startProgram('starved', { prefix: ['prlimit', `--nofile=${before + 40}`, '--'] });
  const crowd2 = await idleConnections(starved.port, 1000);
  await new Promise((r) => setTimeout(r, 500));
  await stillAnswers(starved, 'out of descriptors');
  crowd2.forEach((s) => s.destroy());
} catch (e) {
  fail(e);
} finally {
  await Promise.all(started.map((app) => endProgram(app)));
  const left = clearNamespace(ns);
  check('the programs take their shared memory with them', left.length === 0, left.join(' '));
  rmSync(work, { recursive: true, force: true });
}
finish();
