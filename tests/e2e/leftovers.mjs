// The real program, started twenty times over the same data folders and shared-memory namespace:
// ten runs killed (SIGKILL) while saves are in flight, ten ended cleanly (SIGTERM). A start clears
// what killed runs left; a clean end takes its own shared-memory objects with it. Run by
// test_leftovers.sh in namespaces of its own.
import { spawn, spawnSync } from 'node:child_process';
import { randomBytes } from 'node:crypto';
import { mkdirSync, mkdtempSync, readdirSync, rmSync, writeFileSync } from 'node:fs';
import { request } from 'node:http';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

const build = process.env.MIRUN_TEST_BUILD_DIR;
const work = mkdtempSync(join(tmpdir(), 'mirun-leftovers-'));
const namespace = `mirun-test-e2e-${process.pid}-${randomBytes(4).toString('hex')}`;
const dataDir = join(work, 'data', 'Mirun');
const configDir = join(work, 'config', 'mirun');
const env = {
  ...process.env, LOCALAPPDATA: join(work, 'data'), XDG_DATA_HOME: join(work, 'xdg'),
  XDG_CONFIG_HOME: join(work, 'config'), MIRUN_SHM_NAMESPACE: namespace,
  // A join is answered with the room's verdict; a microphone that never answers would hold each
  // one for its 5 s start-up wait.
  MIRUN_FAKE_MIC: '0@0',
};
delete env.DISPLAY;
delete env.MIRUN_SHELL;
let failures = 0;
let lastLog = '';

function check(what, ok, detail = '') {
  if (!ok) {
    failures++;
    console.error(`FAIL: ${what} ${detail}`);
  }
}

// Up when the page address is printed and the canvas sender is announced in shared memory.
function startProgram() {
  const app = spawn(join(build, 'mirun'), [], { env, stdio: ['ignore', 'pipe', 'pipe'] });
  const exited = new Promise((resolve) => app.on('exit', (code, signal) => resolve({ code, signal })));
  let log = '';
  return new Promise((resolve, reject) => {
    let ui = null;
    const timer = setTimeout(() => reject(new Error(`program not up: ${log}`)), 120000);
    const seen = () => {
      if (!ui) ui = log.match(/^Mirun UI: http:\/\/127\.0\.0\.1:(\d+)\/([0-9a-f]+)\/index\.html$/m);
      if (ui && log.includes('spout sender 登録 name=Mirun Out')) {
        clearTimeout(timer);
        lastLog = log;
        resolve({ app, exited, port: Number(ui[1]), token: ui[2], log: () => log });
      }
    };
    app.stdout.on('data', (c) => { log += c; seen(); });
    app.stderr.on('data', (c) => { log += c; seen(); });
    exited.then((e) => reject(new Error(`program ended early (${JSON.stringify(e)}): ${log}`)));
  });
}

// join_room saves entry.json before it hands the join to the network thread.
function save(port, token, n) {
  const body = JSON.stringify({ name: `run ${n}`, title: 't'.repeat(n % 50), room: 'ABC234', bgOn: false,
    bgC1: '#000000', bgC2: '#000000', bgGrad: false, bgDir: 0 });
  return new Promise((resolve) => {
    const req = request({ host: '127.0.0.1', port, method: 'POST', path: `/${token}/invoke/join_room`, agent: false,
      headers: { Host: `127.0.0.1:${port}`, 'Content-Type': 'application/json' } }, (res) => {
      res.resume();
      res.on('end', () => resolve(res.statusCode));
    });
    req.on('error', () => resolve(0));
    req.end(body);
  });
}

function tempFiles(dir) {
  const out = [];
  for (const e of readdirSync(dir, { withFileTypes: true, recursive: true })) {
    if (e.isFile() && /^\..+\.tmp\.\d+\.\d+$/.test(e.name)) out.push(join(e.parentPath ?? e.path, e.name));
  }
  return out;
}

function shmObjects() {
  return readdirSync('/dev/shm').filter((n) => n.startsWith(`${namespace}.`) || n.startsWith(`sem.${namespace}.`));
}

const leftovers = () => ({ temp: tempFiles(work), shm: shmObjects() });
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

let running = null;
try {
  // A save that a killed writer never finished, from a process that is certainly gone.
  const gone = spawnSync('true').pid;
  mkdirSync(dataDir, { recursive: true });
  mkdirSync(configDir, { recursive: true });
  writeFileSync(join(dataDir, `.entry.json.tmp.${gone}.0`), '{"na');
  writeFileSync(join(configDir, `.registry.tsv.tmp.${gone}.2`), 'HKCU');

  let killedTemp = 0;
  let killedShm = 0;
  for (let round = 0; round < 10; round++) {
    running = await startProgram();
    const { app, exited, port, token } = running;
    const saves = Array.from({ length: 40 }, (_, i) => save(port, token, round * 40 + i));
    await sleep(5 + Math.floor(Math.random() * 40));
    app.kill('SIGKILL');
    await exited;
    await Promise.all(saves);
    const left = leftovers();
    killedTemp += left.temp.length;
    killedShm += left.shm.length;

    running = await startProgram();
    for (let i = 0; i < 3; i++) await save(running.port, running.token, i);
    running.app.kill('SIGTERM');
    const end = await running.exited;
    check(`clean run ${round} ends with 0`, end.code === 0, JSON.stringify(end));
    running = null;
    const after = leftovers();
    check(`nothing left after clean run ${round}`, after.temp.length === 0 && after.shm.length === 0,
      JSON.stringify(after));
  }
  // Every killed run held the canvas sender's blocks at its death.
  check('killed runs left shared-memory objects to clear', killedShm >= 10, String(killedShm));
  console.log(`killed runs left ${killedTemp} temporary files and ${killedShm} shared-memory objects for the next start`);
} catch (e) {
  failures++;
  console.error('FAIL:', e);
} finally {
  if (running && running.app.exitCode === null) running.app.kill('SIGKILL');
  for (const n of shmObjects()) rmSync(join('/dev/shm', n), { force: true });
  rmSync(work, { recursive: true, force: true });
}
if (failures) console.error(lastLog);
console.log(`leftovers: ${failures ? 'FAILED' : 'passed'}`);
process.exit(failures === 0 ? 0 : 1);
