// The preview server of the running program: its port and page token come from the state query,
// only a handshake under that token, naming the loopback Host and the shell's own origins (or
// none), may open it, and outside a room it sends no frames. Run by
// test_preview_server.sh inside a network namespace of its own.
import { spawn } from 'node:child_process';
import { randomBytes } from 'node:crypto';
import { mkdtempSync, rmSync } from 'node:fs';
import { request } from 'node:http';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { clearNamespace, endProgram, namespaceOf } from './program_namespace.mjs';

const build = process.env.MIRUN_TEST_BUILD_DIR;
const work = mkdtempSync(join(tmpdir(), 'mirun-preview-'));
const ns = namespaceOf(work);
let app;
let lastLog = () => "";
let failures = 0;
let passes = 0;

function check(what, ok, detail = '') {
  if (ok) passes++;
  else {
    failures++;
    console.error(`FAIL: ${what} ${detail}`);
  }
}

function startProgram() {
  const env = { ...process.env, LOCALAPPDATA: join(work, 'data'), XDG_DATA_HOME: join(work, 'xdg'), MIRUN_SHM_NAMESPACE: ns };
  delete env.DISPLAY;
  delete env.MIRUN_SHELL;
  app = spawn(join(build, 'mirun'), [], { env, stdio: ['ignore', 'pipe', 'pipe'] });
  let log = '';
  app.stderr.on('data', (c) => (log += c));
  return new Promise((resolve, reject) => {
    let out = '';
    const timer = setTimeout(() => reject(new Error('no UI address printed')), 120000);
    app.stdout.on('data', (chunk) => {
      out += chunk;
      const m = out.match(/^Mirun UI: http:\/\/127\.0\.0\.1:(\d+)\/([0-9a-f]+)\/index\.html$/m);
      if (m) {
        clearTimeout(timer);
        resolve({ port: Number(m[1]), token: m[2], log: () => log + out, err: () => log, out: () => out });
      }
    });
    app.on('exit', (code) => reject(new Error(`program ended early (${code}): ${log}`)));
  });
}

function invoke(port, token, name, body = '{}') {
  return new Promise((resolve, reject) => {
    const req = request({ host: '127.0.0.1', port, method: 'POST', path: `/${token}/invoke/${name}`, agent: false,
      headers: { Host: `127.0.0.1:${port}`, 'Content-Type': 'application/json' } }, (res) => {
      let data = '';
      res.on('data', (c) => (data += c));
      res.on('end', () => resolve({ status: res.statusCode, body: data }));
    });
    req.on('error', reject);
    req.end(body);
  });
}

// Opens a WebSocket by hand and collects whatever arrives for `listenMs`.
function openPreview(port, { origin, path, host }, listenMs) {
  return new Promise((resolve, reject) => {
    const headers = {
      Host: host ?? `127.0.0.1:${port}`, Connection: 'Upgrade', Upgrade: 'websocket',
      'Sec-WebSocket-Version': '13', 'Sec-WebSocket-Key': randomBytes(16).toString('base64'),
    };
    if (origin) headers.Origin = origin;
    const req = request({ host: '127.0.0.1', port, path, headers, agent: false });
    req.setTimeout(30000, () => req.destroy(new Error('handshake timed out')));
    req.on('upgrade', (res, socket) => {
      let bytes = 0;
      socket.on('data', (c) => (bytes += c.length));
      socket.on('error', () => {});
      setTimeout(() => {
        socket.destroy();
        resolve({ upgraded: true, status: res.statusCode, bytes });
      }, listenMs);
    });
    req.on('response', (res) => {
      res.resume();
      resolve({ upgraded: false, status: res.statusCode, bytes: 0 });
    });
    req.on('error', (e) => resolve({ upgraded: false, status: 0, error: String(e), bytes: 0 }));
    req.end();
  });
}

try {
  const { port, token, log, err, out } = await startProgram();
  lastLog = log;
  const state = await invoke(port, token, 'get_state');
  check('state query answers', state.status === 200, state.body);
  const previewPort = JSON.parse(state.body).preview_port;
  check('preview port reported', Number.isInteger(previewPort) && previewPort > 0 && previewPort !== port, state.body);
  check('preview port logged', log().includes(`preview ws on 127.0.0.1:${previewPort}`), log());
  const previewToken = JSON.parse(state.body).preview_token;
  check('preview token reported', /^[0-9a-f]{48}$/.test(previewToken) && previewToken !== token, state.body);
  check('preview address printed beside the UI address',
    out().includes(`Mirun preview: ws://127.0.0.1:${previewPort}/${previewToken}/\n`), out());
  check('preview token never logged', !err().includes(previewToken), err());
  const path = `/${previewToken}/`;

  // Outside a room the compositor idles: a connected page gets nothing.
  const plain = await openPreview(previewPort, { path }, 1500);
  check('client without Origin accepted', plain.upgraded && plain.status === 101, JSON.stringify(plain));
  check('no frames outside a session', plain.bytes === 0, JSON.stringify(plain));

  for (const origin of [`http://127.0.0.1:${port}`, `http://localhost:${port}`]) {
    const own = await openPreview(previewPort, { origin, path }, 200);
    check(`own origin ${origin} accepted`, own.upgraded && own.status === 101, JSON.stringify(own));
  }
  const refusals = [
    ...['http://example.invalid', `http://127.0.0.1:${previewPort}`, 'null'].map((origin) => [`foreign origin ${origin}`, { origin, path }]),
    ['no token', { path: '/' }],
    ['the bridge token', { path: `/${token}/` }],
    ['a rebinding name', { path, host: `rebind.invalid:${previewPort}` }],
  ];
  for (const [what, ask] of refusals) {
    const refused = await openPreview(previewPort, ask, 200);
    check(`${what} refused`, !refused.upgraded && refused.status === 403, JSON.stringify(refused));
  }
} catch (e) {
  failures++;
  console.error('FAIL:', e);
} finally {
  if (app) await endProgram(app);
  const left = clearNamespace(ns);
  check('the program takes its shared memory with it', left.length === 0, left.join(' '));
  rmSync(work, { recursive: true, force: true });
}
if (failures) console.error(lastLog());
console.log(`preview server: ${passes} checks passed, ${failures} failed`);
process.exit(failures === 0 ? 0 : 1);
