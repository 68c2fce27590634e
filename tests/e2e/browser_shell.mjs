// The loopback browser shell seen from headless Chromium and from raw HTTP requests. Run by
// test_browser_shell.sh inside a network namespace of its own.
import { spawn } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import { request } from 'node:http';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { chromium } from 'playwright-core';
import { clearNamespace, endProgram, namespaceOf } from './program_namespace.mjs';

const build = process.env.MIRUN_TEST_BUILD_DIR;
const work = mkdtempSync(join(tmpdir(), 'mirun-browser-'));
const ns = namespaceOf(work);
let app;
let context;
let failures = 0;
let passes = 0;

function check(what, ok, detail = '') {
  if (ok) passes++;
  else {
    failures++;
    console.error(`FAIL: ${what} ${detail}`);
  }
}

function raw(port, method, path, { host, origin, body } = {}) {
  return new Promise((resolve, reject) => {
    const headers = { Host: host ?? `127.0.0.1:${port}` };
    if (origin) headers.Origin = origin;
    if (body !== undefined) headers['Content-Type'] = 'application/json';
    const req = request({ host: '127.0.0.1', port, method, path, headers }, (res) => {
      let data = '';
      res.on('data', (c) => (data += c));
      res.on('end', () => resolve({ status: res.statusCode, body: data }));
    });
    req.on('error', reject);
    if (body !== undefined) req.write(body);
    req.end();
  });
}

function startProgram() {
  const env = { ...process.env, LOCALAPPDATA: join(work, 'data'), MIRUN_ROOM: 'ABC234', MIRUN_NAME: 'みるん', MIRUN_SHM_NAMESPACE: ns };
  delete env.DISPLAY;
  delete env.MIRUN_SHELL;
  app = spawn(join(build, 'mirun'), [], { env, stdio: ['ignore', 'pipe', 'inherit'] });
  return new Promise((resolve, reject) => {
    let out = '';
    const timer = setTimeout(() => reject(new Error('no UI address printed')), 120000);
    app.stdout.on('data', (chunk) => {
      out += chunk;
      const m = out.match(/^Mirun UI: (http:\/\/127\.0\.0\.1:(\d+)\/([0-9a-f]+)\/index\.html)$/m);
      if (m) {
        clearTimeout(timer);
        resolve({ url: m[1], port: Number(m[2]), token: m[3] });
      }
    });
    app.on('exit', (code) => reject(new Error(`program ended early (${code})`)));
  });
}

try {
  const { url, port, token } = await startProgram();
  check('token is long', token.length >= 32, token);

  context = await chromium.launchPersistentContext(join(work, 'profile'), {
    executablePath: '/usr/bin/chromium',
    headless: true,
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync'],
  });
  context.setDefaultTimeout(120000);
  const page = await context.newPage();
  await page.goto(url);
  await page.waitForSelector('body.ready', { timeout: 120000 });
  const shown = await page.evaluate(() => invoke('get_entry_config'));
  check('entry config keys', JSON.stringify(Object.keys(shown)) ===
    JSON.stringify(['name', 'title', 'room', 'bg_on', 'bg_c1', 'bg_c2', 'bg_grad', 'bg_dir']), JSON.stringify(shown));
  const fields = [await page.inputValue('#entryName'), await page.inputValue('#entryCode')];
  check('entry screen filled from the program', fields[0] === 'みるん' && fields[1] === 'ABC234', JSON.stringify(fields));

  const inPage = await page.evaluate(async () => {
    const outcome = async (p) => p.then((v) => ({ ok: v }), (e) => ({ err: e }));
    return {
      version: await outcome(invoke('get_app_version')),
      badArg: await outcome(invoke('set_capture_cursor_hidden', { hidden: 'true' })),
      unknown: await outcome(invoke('get_app_version ', {})),
    };
  });
  check('version', inPage.version.ok === '0.8.5', JSON.stringify(inPage.version));
  check('ill-typed argument text', inPage.badArg.err ===
    'invalid args `hidden` for command `set_capture_cursor_hidden`: invalid type: string "true", expected a boolean',
    JSON.stringify(inPage.badArg));
  check('unknown command refused', typeof inPage.unknown.err === 'string', JSON.stringify(inPage.unknown));

  const base = `/${token}`;
  const cases = [
    ['no token', 'GET', '/index.html', {}, 403],
    ['wrong token', 'GET', `/${'0'.repeat(token.length)}/index.html`, {}, 403],
    ['token prefix', 'GET', `/${token.slice(0, -1)}/index.html`, {}, 403],
    ['wrong token on a command', 'POST', `/${'f'.repeat(token.length)}/invoke/get_app_version`, { body: '{}' }, 403],
    ['foreign origin', 'POST', `${base}/invoke/get_app_version`, { origin: 'http://example.invalid', body: '{}' }, 403],
    ['foreign host', 'GET', `${base}/index.html`, { host: 'attacker.invalid' }, 403],
    ['page', 'GET', `${base}/index.html`, {}, 200],
    ['command', 'POST', `${base}/invoke/get_app_version`, { origin: `http://127.0.0.1:${port}`, body: '{}' }, 200],
    ['unregistered command', 'POST', `${base}/invoke/Get_app_version`, { body: '{}' }, 404],
    ['command by GET', 'GET', `${base}/invoke/get_app_version`, {}, 405],
    ['page by POST', 'POST', `${base}/index.html`, { body: '{}' }, 405],
    ['missing page', 'GET', `${base}/nothing.html`, {}, 404],
    ['escaping path', 'GET', `${base}/../index.html`, {}, 404],
    ['token after a dot segment', 'GET', `/x/../${token}/index.html`, {}, 403],
  ];
  for (const [what, method, path, opts, status] of cases) {
    const res = await raw(port, method, path, opts);
    check(what, res.status === status, `${method} ${path} -> ${res.status} ${res.body}`);
  }
  const bad = await raw(port, 'POST', `${base}/invoke/hit_test`, { body: '{"x":0.5}' });
  check('400 carries the text as a JSON string', bad.status === 400 &&
    JSON.parse(bad.body) === 'invalid args `y` for command `hit_test`: command hit_test missing required key y', bad.body);
  const notFound = await raw(port, 'POST', `${base}/invoke/nope_nope`, { body: '{}' });
  check('404 is a JSON string', typeof JSON.parse(notFound.body) === 'string', notFound.body);
} catch (e) {
  failures++;
  console.error('FAIL:', e);
} finally {
  if (context) await context.close().catch(() => {});
  if (app) await endProgram(app);
  const left = clearNamespace(ns);
  check('the program takes its shared memory with it', left.length === 0, left.join(' '));
  rmSync(work, { recursive: true, force: true });
}
console.log(`browser shell: ${passes} checks passed, ${failures} failed`);
process.exit(failures === 0 ? 0 : 1);
