// A room on one machine: the local room service, several headless programs, each driven from its
// own page in one headless Chromium, and each program's preview frames read over its preview
// WebSocket. Every process started here is ended by stop(), whatever way the test leaves; the
// wrapper script runs the whole test in a fresh network and PID namespace as a last guard. Every
// shared-memory namespace is named after the room, and what is left in them goes with the room.
import { ChildProcess, execFileSync, spawn } from 'node:child_process';
import { appendFileSync, copyFileSync, mkdirSync, mkdtempSync, readdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { availableParallelism, tmpdir } from 'node:os';
import { basename, join } from 'node:path';
import { chromium } from 'playwright-core';

const build = process.env.MIRUN_TEST_BUILD_DIR;
export const PREVIEW_MAGIC = 0x4d524e01;

// The time a program's log line was written (its own UTC stamp), in Date.now() units; the line's
// arrival time when it carries none.
export function lineTime(hit) {
  const m = hit.line.match(/^(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d+)Z/);
  if (!m) return hit.at;
  const [whole, frac] = m[1].split('.');
  return Date.parse(`${whole}Z`) + Number(`0.${frac}`) * 1000;
}

export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// A SIGKILL the test sends a process itself marks it: what the process held is left behind on
// purpose, and the room removes it without counting it as a leak. The harness's own signals go
// around the mark.
function markKills(child) {
  child.kill = (signal = 'SIGTERM') => {
    if (signal === 'SIGKILL' || signal === 9) child.killedByTest = true;
    return ChildProcess.prototype.kill.call(child, signal);
  };
  return child;
}
const signal = (child, sig) => ChildProcess.prototype.kill.call(child, sig);

// SIGTERM, so the process lets go of its shared memory and sender name; SIGKILL only after the
// grace, noted on the child, as a kill leaves them behind.
async function endChild(child, exited, graceMs = 5000) {
  if (child.exitCode !== null || child.signalCode !== null) return;
  signal(child, 'SIGTERM');
  const done = await Promise.race([exited.then(() => true), sleep(graceMs * MACHINE_SLACK).then(() => false)]);
  if (!done) {
    child.forcedAfter = graceMs * MACHINE_SLACK;
    signal(child, 'SIGKILL');
    await exited;
  }
}

// Waits without the event loop, for an exit handler: nothing asynchronous runs there.
function sleepSync(ms) { Atomics.wait(new Int32Array(new SharedArrayBuffer(4)), 0, 0, ms); }

// A child that has exited (a zombie until the exit handler is done) or is gone.
function dead(pid) {
  try {
    const stat = readFileSync(`/proc/${pid}/stat`, 'utf8');
    return stat[stat.lastIndexOf(')') + 2] === 'Z';
  } catch {
    return true;
  }
}

// On fewer than four cores the programs, their pages and their codecs share what there is, and
// every step takes longer: waits and deadlines stretch by as much.
export const MACHINE_SLACK = Math.max(1, 4 / availableParallelism());

// What a probe returns to go on waiting while saying what it saw, for the error at the end: any
// other truthy value ends the wait.
const NOT_YET = Symbol('not yet');
export const notYet = (seen) => ({ [NOT_YET]: seen });

// Polls `probe` until it returns something truthy; the error names what was awaited and the last
// value seen, which is usually the clue.
export async function waitFor(what, probe, { timeout = 30000, interval = 200 } = {}) {
  timeout *= MACHINE_SLACK;
  const end = Date.now() + timeout;
  let last;
  for (;;) {
    try {
      last = await probe();
      if (last && !(typeof last === 'object' && NOT_YET in last)) return last;
    } catch (e) {
      last = `threw ${e?.message ?? e}`;
    }
    if (Date.now() > end) {
      if (last && typeof last === 'object' && NOT_YET in last) last = last[NOT_YET];
      const shown = typeof last === 'string' ? last : JSON.stringify(last);
      throw new Error(`timed out after ${timeout} ms waiting for ${what}; last: ${String(shown).slice(0, 600)}`);
    }
    await sleep(interval);
  }
}

// Signals that end a process by its own fault; a test or the harness sends none of them.
const FAULT_SIGNALS = new Set(['SIGABRT', 'SIGSEGV', 'SIGBUS', 'SIGFPE', 'SIGILL', 'SIGTRAP', 'SIGSYS']);
// What the program's crash reporter writes when a fatal signal arrives; the process dies of it
// 5 s later, while its other threads go on logging.
const FATAL_LINE = /^=== FATAL exception/;
// The first line of what the crash reporter, the C++ runtime, the C library or GLib says as the
// process goes down.
const CRASH_LINE = /^=== FATAL exception|panicked: |^terminate called|Assertion .* failed|^(free|malloc|realloc|double free|corrupted)\b|\*\*\* .* \*\*\*|-ERROR \*\*/;

// The crash reporter's frames of a binary ("/path/mirun(+0x1f00)[0x5600…]" or with a symbol in
// place of the "+"), given the function and source line addr2line finds for each; where no frame
// shows the load address, and for binaries outside the build, the lines stay as they are.
function symbolizeFrames(lines) {
  const frame = /^(\/\S+?)\(([^)]*?)\+(0x[0-9a-f]+)\)\[(0x[0-9a-f]+)\]$/;
  const bases = new Map();
  for (const l of lines) {
    const m = frame.exec(l);
    if (m && m[2] === '' && build && m[1].startsWith(build)) bases.set(m[1], BigInt(m[4]) - BigInt(m[3]));
  }
  const out = [...lines];
  for (const [file, base] of bases) {
    const at = [];
    lines.forEach((l, i) => {
      const m = frame.exec(l);
      if (m && m[1] === file) at.push([i, `0x${(BigInt(m[4]) - base).toString(16)}`]);
    });
    try {
      // One entry per address, each inlined function on a line of its own after it.
      const names = [];
      for (const l of execFileSync('addr2line', ['-Cfipe', file, ...at.map(([, a]) => a)], { encoding: 'utf8', timeout: 20000 })
        .split('\n')) {
        if (l.startsWith(' (inlined by) ') && names.length) names[names.length - 1] += l;
        else if (l) names.push(l);
      }
      if (names.length === at.length)
        at.forEach(([i], k) => { if (!names[k].startsWith('??')) out[i] = `${lines[i]}  ${names[k]}`; });
    } catch {}
  }
  return out;
}

// A child process whose output lines are kept (for waiting on a line) and written to a log file
// (for the failure report).
export class Proc {
  constructor(name, file, args, env, logPath) {
    this.name = name;
    this.logPath = logPath;
    this.lines = [];
    this.exited = false;
    this.exitCode = null;
    this.signal = null;
    this.child = markKills(spawn(file, args, { env, stdio: ['ignore', 'pipe', 'pipe'] }));
    this.exitPromise = new Promise((resolve) => {
      this.child.on('exit', (code, signal) => {
        this.exited = true;
        this.exitCode = code ?? signal;
        this.signal = signal;
        resolve(this.exitCode);
      });
    });
    // Once its output is all in the log.
    this.closed = new Promise((resolve) => this.child.on('close', resolve));
    for (const stream of [this.child.stdout, this.child.stderr]) {
      let partial = '';
      stream.on('data', (chunk) => {
        appendFileSync(logPath, chunk);
        partial += chunk;
        const parts = partial.split('\n');
        partial = parts.pop();
        for (const line of parts) this.lines.push({ at: Date.now(), line });
      });
    }
  }

  // The first line (at or after `since`, a Date.now() value) matching `re`.
  findLine(re, since = 0) {
    return this.lines.find((l) => l.at >= since && re.test(l.line));
  }

  waitLine(re, { since = 0, timeout = 30000 } = {}) {
    return waitFor(`${this.name}: a line matching ${re}`, () => {
      const hit = this.findLine(re, since);
      if (hit) return hit;
      if (this.exited) throw new Error(`${this.name} ended (${this.exitCode})`);
      return null;
    }, { timeout, interval: 100 });
  }

  stop(graceMs = 5000) { return endChild(this.child, this.exitPromise, graceMs); }

  tail(n = 40) {
    try {
      return readFileSync(this.logPath, 'utf8').split('\n').slice(-n).join('\n');
    } catch {
      return '';
    }
  }

  // Warnings and errors from before the last `after` lines, each text once (timestamps aside), up
  // to `n` of them: what went wrong early is often gone from the tail by the time a wait gives up.
  earlierTrouble(after = 40, n = 15) {
    let lines;
    try {
      lines = readFileSync(this.logPath, 'utf8').split('\n').slice(0, -after);
    } catch {
      return '';
    }
    const seen = new Set(), out = [];
    for (const l of lines) {
      if (!/\b(warn(ing)?|error|critical|fatal)\b/i.test(l)) continue;
      const text = l.replace(/^\S+Z\s+/, '');
      if (seen.has(text)) continue;
      seen.add(text);
      out.push(l);
      if (out.length === n) break;
    }
    return out.join('\n');
  }

  // For a process that died of a fault of its own or whose crash reporter spoke: what it said from
  // the first line of the crash on, with the frames of the program named, else its last lines.
  // Null for any other process.
  crash(n = 100) {
    let lines;
    try {
      lines = readFileSync(this.logPath, 'utf8').split('\n');
    } catch {
      lines = [];
    }
    const faulted = FAULT_SIGNALS.has(this.signal);
    if (!faulted && !lines.some((l) => FATAL_LINE.test(l))) return null;
    const first = lines.findIndex((l) => CRASH_LINE.test(l));
    const shown = first < 0 ? lines.slice(-40) : lines.slice(first, first + n);
    const how = faulted ? `ended on ${this.signal}` : `reported a fatal signal (ended with ${this.exitCode})`;
    return `${this.name} ${how}; its log ${first < 0 ? 'ends' : 'from the crash on'}:\n${symbolizeFrames(shown).join('\n')}`;
  }
}

// The latest preview frame of one program, from a WebSocket kept open on its preview port;
// `onFrame`, when set, sees every frame.
class PreviewReader {
  constructor(port, token) {
    this.frame = null;
    this.frames = 0;
    this.closed = false;
    this.ws = new WebSocket(`ws://127.0.0.1:${port}/${token}/`);
    this.ws.binaryType = 'arraybuffer';
    this.ws.onmessage = (e) => {
      if (typeof e.data === 'string') return;
      const view = new DataView(e.data);
      if (e.data.byteLength < 8 || view.getUint32(0, true) !== PREVIEW_MAGIC) return;
      const w = view.getUint16(4, true);
      const h = view.getUint16(6, true);
      if (e.data.byteLength < 8 + w * h * 4) return;
      this.frame = { at: Date.now(), w, h, rgba: new Uint8Array(e.data, 8, w * h * 4) };
      this.frames++;
      this.onFrame?.(this.frame);
    };
    this.ws.onclose = () => { this.closed = true; };
    this.ws.onerror = () => { this.closed = true; };
  }

  close() {
    try { this.ws.close(); } catch {}
  }
}

// Waits until a spot turns red and differs clearly from how it looked before (`bare`), and records
// the outcome as one check.
export async function checkTurnsRed(check, label, what, spot, bare, timeout) {
  try {
    await waitFor(what, async () => {
      const s = await spot();
      const changed = Math.max(...s.mean.map((v, i) => Math.abs(v - bare.mean[i]))) > 40;
      if (s.mean[0] > 180 && s.mean[1] < 100 && s.mean[2] < 100 && changed) return s;
      throw new Error(`before ${JSON.stringify(bare.mean)} now ${JSON.stringify(s.mean)}`);
    }, { timeout, interval: 250 });
    check(label, true);
  } catch (e) {
    check(label, false, e.message);
  }
}

// The room of this script (there is one), whose stop() also ends the Spout probes.
let currentRoom = null;

// Another program's Spout sender (the probe's fixed pattern, or with mode 'move' its moving
// picture, `more` its further arguments) in a shared-memory namespace of the room's, until the
// room stops; resolves with the process once it sends.
export function startSpoutSender(ns, name, w = 320, h = 180, mode = 'send', more = []) {
  if (!currentRoom) throw new Error('a Spout sender needs a room (runChecks) to end it');
  currentRoom.claimNamespace(ns);
  const args = mode === 'send' || mode === 'move' ? [mode, name, String(w), String(h), ...more.map(String)] : [mode, name];
  const p = markKills(spawn(join(build, 'mirun_spout_probe'), args,
    { env: { ...process.env, MIRUN_SHM_NAMESPACE: ns }, stdio: ['ignore', 'pipe', 'inherit'] }));
  p.shmNamespace = ns;
  p.exitPromise = new Promise((resolve) => p.once('exit', resolve));
  currentRoom.probes.push(p);
  return new Promise((resolve, reject) => {
    p.stdout.on('data', (d) => { if (String(d).includes('sending')) resolve(p); });
    p.on('exit', (code) => reject(new Error(`spout_probe ${name} ended (${code})`)));
  });
}

// One picture of a Spout sender in a shared-memory namespace ("Mirun Out" of the program publishing
// there, say), read through the program's own Spout code: {w, h, rgba}.
export function grabSpoutSender(ns, name, file) {
  execFileSync(join(build, 'mirun_spout_probe'), ['grab', name, file], { env: { ...process.env, MIRUN_SHM_NAMESPACE: ns } });
  const buf = readFileSync(file);
  const end = buf.indexOf('ENDHDR\n');
  const head = buf.subarray(0, end).toString();
  return { w: Number(/WIDTH (\d+)/.exec(head)[1]), h: Number(/HEIGHT (\d+)/.exec(head)[1]), rgba: buf.subarray(end + 7) };
}

// Mean colour of a rectangle of a frame (frame pixels), and how many of its pixels are saturated
// (one channel high, another low), which picks out the hue test pattern from any grey or dark
// background.
export function regionStats(frame, x0, y0, x1, y1) {
  const clamp = (v, hi) => Math.max(0, Math.min(hi, Math.round(v)));
  x0 = clamp(x0, frame.w); x1 = clamp(x1, frame.w); y0 = clamp(y0, frame.h); y1 = clamp(y1, frame.h);
  let n = 0, r = 0, g = 0, b = 0, saturated = 0;
  for (let y = y0; y < y1; y++) {
    for (let x = x0; x < x1; x++) {
      const i = (y * frame.w + x) * 4;
      const pr = frame.rgba[i], pg = frame.rgba[i + 1], pb = frame.rgba[i + 2];
      r += pr; g += pg; b += pb; n++;
      if (Math.max(pr, pg, pb) > 170 && Math.min(pr, pg, pb) < 80) saturated++;
    }
  }
  if (n === 0) return { n, mean: [0, 0, 0], saturatedShare: 0 };
  return { n, mean: [r / n, g / n, b / n].map(Math.round), saturatedShare: saturated / n };
}

// A file chosen in a file field, as the user's choice reaches the page: the field's files and its
// change event. (Playwright's own file setting stalls on a loaded machine.) The type follows the
// file's extension unless given.
const FILE_TYPES = { png: 'image/png', gif: 'image/gif', jpg: 'image/jpeg', mp4: 'video/mp4' };
export async function chooseFile(page, selector, file, type = FILE_TYPES[file.split('.').pop()]) {
  await page.evaluate(([sel, b64, name, ty]) => {
    const bin = atob(b64);
    const bytes = new Uint8Array(bin.length);
    for (let i = 0; i < bin.length; i++) bytes[i] = bin.charCodeAt(i);
    const dt = new DataTransfer();
    dt.items.add(new File([bytes], name, { type: ty }));
    const input = document.querySelector(sel);
    input.files = dt.files;
    input.dispatchEvent(new Event('change', { bubbles: true }));
  }, [selector, readFileSync(file).toString('base64'), file.split('/').pop(), type]);
}

export class Program {
  constructor(room, name, proc, url) {
    this.room = room;
    this.name = name;
    this.proc = proc;
    this.url = url;
    this.page = null;
    this.preview = null;
  }

  // One bridge command from the program's own page: {ok: value} or {err: text}.
  async invoke(cmd, args = {}) {
    if (this.proc.exited) throw new Error(`${this.name} ended (${this.proc.exitCode})`);
    return this.page.evaluate(async ([c, a]) => invoke(c, a).then((v) => ({ ok: v ?? null }), (e) => ({ err: String(e) })),
      [cmd, args]);
  }

  async must(cmd, args = {}) {
    const r = await this.invoke(cmd, args);
    if ('err' in r) throw new Error(`${this.name}: ${cmd} answered ${r.err}`);
    return r.ok;
  }

  state() { return this.must('get_state'); }

  join(room, name = this.name, extra = {}) {
    return this.invoke('join_room', {
      name, title: '', room, bgOn: false, bgC1: '#000000', bgC2: '#000000', bgGrad: false, bgDir: 0, ...extra,
    });
  }

  // join_room that must be accepted.
  async enter(room, name = this.name) {
    const r = await this.join(room, name);
    if ('err' in r) throw new Error(`${this.name}: join_room answered ${r.err}`);
  }

  // Enters the room from the program's own page, as a user would.
  async enterByPage(room) {
    await this.page.waitForSelector('body.ready');
    await this.page.fill('#entryCode', room);
    await this.page.click('#joinBtn');
    await this.page.waitForSelector('#roomScreen:not([hidden])');
  }

  async userId() {
    return (await waitFor(`${this.name}: my_user_id`, async () => (await this.state()).my_user_id)).toString();
  }

  // Back in the lobby: no host and no "peer:" layer left.
  waitLobby(timeout = 30000) {
    return waitFor(`${this.name} back in the lobby`, async () => {
      const s = await this.state();
      return s.host_id === null && Program.peerLayers(s).length === 0 ? s : null;
    }, { timeout });
  }

  static peerLayers(state) {
    return (state.layers ?? []).filter((l) => typeof l.name === 'string' && l.name.startsWith('peer:'));
  }

  // Waits for the "peer:<id>" layer of the other program and returns it.
  waitPeerLayer(id, timeout = 30000) {
    return waitFor(`${this.name}: a layer peer:${id}`, async () => {
      const s = await this.state();
      return Program.peerLayers(s).find((l) => l.name === `peer:${id}`);
    }, { timeout });
  }

  // Opens the preview WebSocket once; later calls reuse it.
  async openPreview() {
    if (this.preview && !this.preview.closed) return this.preview;
    const port = await waitFor(`${this.name}: a preview port`, async () => (await this.state()).preview_port, { timeout: 30000 });
    const { preview_token: token } = await this.state();
    this.preview = new PreviewReader(this.host ? await this.host.expose(port) : port, token);
    return this.preview;
  }

  // Waits until the program's own preview shows the hue test pattern inside the layer's rect.
  async waitPatternAt(layerName, timeout = 30000) {
    const preview = await this.openPreview();
    return waitFor(`${this.name}: the test pattern inside ${layerName} in the preview`, async () => {
      const s = await this.state();
      const layer = (s.layers ?? []).find((l) => l.name === layerName);
      const f = preview.frame;
      if (!layer || !f) throw new Error(`layer ${!!layer}, frames ${preview.frames}`);
      const sx = f.w, sy = f.h;  // layer rects are fractions of the canvas
      const { x, y, w, h } = layer.rect;
      // The middle of the layer: clear of rounded corners, masks and the pattern's white block.
      const stats = regionStats(f, (x + w * 0.3) * sx, (y + h * 0.4) * sy, (x + w * 0.7) * sx, (y + h * 0.7) * sy);
      if (stats.saturatedShare > 0.6) return stats;
      throw new Error(`rect ${JSON.stringify(layer.rect)} in ${f.w}x${f.h}: ${JSON.stringify(stats)}`);
    }, { timeout, interval: 250 });
  }
}

export class Room {
  constructor() {
    this.work = mkdtempSync(join(tmpdir(), 'mirun-room-'));
    // Unique among the rooms alive, so namespaces named after it are this room's alone.
    this.id = basename(this.work);
    this.probes = [];
    currentRoom = this;
    this.programs = [];
    this.raws = [];
    this.service = null;
    this.servicePort = 0;
    this.serviceAddress = '127.0.0.1';
    this.cleanups = [];
    this.crashes = [];
    this.browser = null;
    this.stopped = false;
    this.count = 0;
    const bail = async (sig) => {
      await this.stop();
      process.exit(sig === 'SIGTERM' ? 143 : 130);
    };
    process.once('SIGTERM', () => bail('SIGTERM'));
    process.once('SIGINT', () => bail('SIGINT'));
    process.on('exit', () => this.stopNow());
  }

  // Whether a shared-memory namespace is named after this room: "<room>-1", "own-<room>-a".
  ownsNamespace(ns) {
    return ns === this.id || ns.startsWith(`${this.id}-`) || ns.endsWith(`-${this.id}`) || ns.includes(`-${this.id}-`);
  }

  // Refuses a namespace the room would not clear after the test.
  claimNamespace(ns) {
    if (!this.ownsNamespace(ns)) throw new Error(`shared-memory namespace ${ns} is not named after the room ${this.id}`);
    return ns;
  }

  // A namespace of the room's own for the given purpose.
  shmNamespace(tag) { return `${this.id}-${tag}`; }

  // The blocks and semaphores under /dev/shm in the room's namespaces.
  shmObjects() {
    return readdirSync('/dev/shm').filter((f) => this.ownsNamespace(f.replace(/^sem\./, '').split('.')[0]));
  }

  removeShmObjects(names) {
    for (const n of names) rmSync(join('/dev/shm', n), { force: true });
  }

  // Every process the room started, as ChildProcess objects, with its namespace when known.
  children() {
    return [...this.programs.map((p) => Object.assign(p.proc.child, { shmNamespace: p.shmNamespace ?? p.ns })),
      ...(this.service ? [this.service.child] : []), ...this.probes];
  }

  // For a script that exits without stop() (a skip's process.exit, an uncaught error): the same
  // ending without waiting on the event loop, and no leak check.
  stopNow() {
    if (this.finished) return;
    this.finished = true;
    const live = this.children().filter((c) => c.exitCode === null && c.signalCode === null);
    for (const c of live) try { signal(c, 'SIGTERM'); } catch {}
    for (let waited = 0; waited < 3000 && !live.every((c) => dead(c.pid)); waited += 50) sleepSync(50);
    for (const c of live) if (!dead(c.pid)) try { signal(c, 'SIGKILL'); } catch {}
    this.removeShmObjects(this.shmObjects());
    if (!process.env.MIRUN_KEEP_WORK) rmSync(this.work, { recursive: true, force: true });
  }

  // Starts (or restarts, on the same port) the room service, with the relay lines (debug) the
  // tests look for; `host` (a host of net_bed.mjs) runs it there, on the host's address; `extra`
  // are more of its arguments.
  async startService({ host, extra = [] } = {}) {
    const port = this.servicePort || 0;
    const data = join(this.work, 'service');
    mkdirSync(data, { recursive: true });
    this.serviceAddress = host ? host.address : '127.0.0.1';
    const args = ['--host', this.serviceAddress, '--port', String(port), '--data', data, ...extra];
    const file = join(build, 'mirun-room-service');
    this.service = new Proc('room-service', ...(host ? host.command(file, args) : [file, args]),
      { ...process.env, MIRUN_LOG: 'info,mirun_room_service=debug' }, join(this.work, 'service.log'));
    const hit = await this.service.waitLine(
      new RegExp(`^listening on http://${this.serviceAddress.replaceAll('.', '\\.')}:(\\d+)$`), { timeout: 20000 });
    this.servicePort = Number(hit.line.match(/:(\d+)$/)[1]);
    return this.servicePort;
  }

  // The service's line for a member joining (at or after `since`).
  waitJoined(code, id, since = 0, timeout = 30000) {
    return this.service.waitLine(new RegExp(`joined room=${code} user=${id} `), { since, timeout });
  }

  // A bare member of a room straight on the service, for what no program sends by itself. It shows
  // itself with a name card, as the service admits no one before that, unless `silent`; `vid`
  // is its install's, when it has one.
  async rawMember(code, userId, { silent = false, vid } = {}) {
    const query = `userId=${userId}&client=zediz${vid ? `&vid=${vid}` : ''}`;
    const ws = new WebSocket(`ws://127.0.0.1:${this.servicePort}/ws/${code}?${query}`);
    const member = { ws, messages: [], send: (m) => ws.send(JSON.stringify(m)) };
    ws.onmessage = (e) => { try { member.messages.push(JSON.parse(e.data)); } catch {} };
    this.raws.push(member);
    await new Promise((resolve, reject) => {
      ws.onopen = resolve;
      ws.onerror = () => reject(new Error(`${userId}: no WebSocket to room ${code}`));
    });
    if (silent) return member;
    member.send({ type: 'namecard', name: userId, title: '' });
    await waitFor(`${userId} in room ${code}`, () => member.messages.some((m) => m.type === 'room-joined'), { timeout: 20000 });
    return member;
  }

  startPrograms(...names) {
    return Promise.all(names.map((n) => this.startProgram(n)));
  }

  async stopService() {
    if (this.service) await this.service.stop();
  }

  // Starts one program headless with a data folder, instance name and shared-memory namespace of
  // its own, talking to the room service, and opens its page.
  // `userId` seeds the data folder with that user id, and `sameInstallAs` (a program) with that
  // program's install id, as a second window of the same user on the same machine has.
  // `restartOf` (a stopped program) starts the program again on that program's folders; `initScript`
  // runs in the page before any of its own scripts. `host` (a host of net_bed.mjs) runs the program
  // there, its ICE on the bed's interface instead of loopback, its page and preview reached through
  // the host's forwarder.
  async startProgram(name, env = {}, { userId, sameInstallAs, restartOf, initScript, host } = {}) {
    const n = ++this.count;
    const dir = restartOf ? restartOf.dir : join(this.work, `p${n}-${name}`);
    mkdirSync(join(dir, 'data', 'Mirun'), { recursive: true });
    if (userId) writeFileSync(join(dir, 'data', 'Mirun', 'user_id'), userId);
    if (sameInstallAs) copyFileSync(join(sameInstallAs.dataDir, 'Mirun', 'install_id'), join(dir, 'data', 'Mirun', 'install_id'));
    const full = {
      ...process.env,
      LOCALAPPDATA: join(dir, 'data'),
      XDG_DATA_HOME: join(dir, 'xdg'),
      MIRUN_INSTANCE: `${name}-${n}`,
      MIRUN_SHM_NAMESPACE: this.shmNamespace(n),
      MIRUN_ICE_LOOPBACK: '1',
      MIRUN_SIGNAL_BASE: `http://${this.serviceAddress}:${this.servicePort}`,
      MIRUN_DEBUG_SOURCE: 'synthetic',
      MIRUN_NO_ANALYTICS: '1',
      MIRUN_FAKE_MIC: '0@0',  // a silent microphone unless the test scripts one
      MIRUN_LOG: 'info',
      ...env,
    };
    // Headless unless the test hands the program a display of its own (with the browser shell).
    if (!('DISPLAY' in env)) delete full.DISPLAY;
    delete full.WAYLAND_DISPLAY;
    if (!('MIRUN_SHELL' in env)) delete full.MIRUN_SHELL;
    delete full.MIRUN_AUTOJOIN;
    if (host && !('MIRUN_ICE_LOOPBACK' in env)) delete full.MIRUN_ICE_LOOPBACK;
    this.claimNamespace(full.MIRUN_SHM_NAMESPACE);
    const proc = new Proc(name, ...(host ? host.command(join(build, 'mirun')) : [join(build, 'mirun'), []]), full,
      join(dir, 'program.log'));
    const hit = await proc.waitLine(/^Mirun UI: (http:\/\/127\.0\.0\.1:\d+\/[0-9a-f]+\/index\.html)$/, { timeout: 120000 })
      .catch(async (e) => { await proc.stop(); throw e; });
    if (host) {
      // The page's and the preview's ports are taken here under the same numbers (the Host and
      // Origin the program expects); on the rare clash with another host's the program starts again.
      const preview = await proc.waitLine(/preview ws on 127\.0\.0\.1:\d+$/, { timeout: 5000 });
      const ports = [hit.line, preview.line].map((l) => Number(l.match(/127\.0\.0\.1:(\d+)/)[1]));
      const clash = await Promise.all(ports.map((p) => host.expose(p)))
        .then(() => false, (e) => e.code === 'EADDRINUSE' || Promise.reject(e));
      if (clash) {
        await proc.stop();
        return this.startProgram(name, env, { userId, sameInstallAs, restartOf: { dir }, initScript, host });
      }
    }
    const program = new Program(this, name, proc, hit.line.slice('Mirun UI: '.length));
    program.host = host;
    program.dir = dir;
    program.dataDir = join(dir, 'data');
    program.shmNamespace = full.MIRUN_SHM_NAMESPACE;
    this.programs.push(program);
    await this.openPage(program, initScript);
    return program;
  }

  async openPage(program, initScript) {
    // One browser for all programs, even when they start together.
    this.browserReady ??= chromium.launch({
      executablePath: '/usr/bin/chromium',
      headless: true,
      args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
        '--disable-background-networking', '--disable-component-update', '--disable-sync'],
    }).then((b) => (this.browser = b));
    await this.browserReady;
    const context = await this.browser.newContext();
    context.setDefaultTimeout(60000);
    if (initScript) await context.addInitScript(initScript);
    program.page = await context.newPage();
    await program.page.goto(program.url);
    await program.page.waitForFunction(() => typeof invoke === 'function', null, { timeout: 60000 });
  }

  // The log tails of everything started, for a failure report.
  tails() {
    const parts = [];
    if (this.service) parts.push(`--- room service\n${this.service.tail(30)}`);
    for (const p of this.programs) {
      const early = p.proc.earlierTrouble(40);
      parts.push(`--- ${p.name}\n${early ? `(earlier warnings)\n${early}\n(last lines)\n` : ''}${p.proc.tail(40)}`);
    }
    return parts.join('\n');
  }

  // Ends everything and removes what is left in the room's namespaces. Returns what leaked, if
  // anything: objects left in namespaces where no process was killed on purpose, which processes
  // that ended by themselves or on SIGTERM should have taken with them. What crashed is in
  // `crashes`, and its folder is kept.
  async stop() {
    if (this.stopped) return null;
    this.stopped = true;
    for (const p of this.programs) p.preview?.close();
    for (const r of this.raws) try { r.ws.close(); } catch {}
    if (this.browserReady) await this.browserReady.then((b) => b.close()).catch(() => {});
    // The programs first: one ending sweeps its namespace, which would hide what a probe left there.
    await Promise.all(this.programs.map((p) => p.proc.stop()));
    await Promise.all(this.probes.map((p) => endChild(p, p.exitPromise)));
    if (this.service) await this.service.stop();
    for (const f of this.cleanups.reverse()) await f().catch(() => {});
    const procs = [...this.programs.map((p) => p.proc), ...(this.service ? [this.service] : [])];
    // A grandchild may hold the output open; the wait keeps no script alive.
    await Promise.race([Promise.all(procs.map((p) => p.closed)), new Promise((r) => setTimeout(r, 2000).unref())]);
    this.crashes = procs.map((p) => p.crash()).filter(Boolean);
    const left = this.shmObjects();
    const killed = new Set(this.children().filter((c) => c.killedByTest).map((c) => c.shmNamespace));
    const leaks = left.filter((f) => !killed.has(f.replace(/^sem\./, '').split('.')[0]));
    this.removeShmObjects(left);
    this.finished = true;
    const forced = this.children().filter((c) => c.forcedAfter);
    // MIRUN_KEEP_WORK=1 keeps the logs and data folders, for reading a run afterwards.
    if (process.env.MIRUN_KEEP_WORK || this.crashes.length) console.log(`kept ${this.work}`);
    else rmSync(this.work, { recursive: true, force: true });
    if (leaks.length === 0) return null;
    const names = forced.map((c) => basename(c.spawnargs[0])).join(', ');
    const why = forced.length ? ` (${names} killed, not ending ${forced[0].forcedAfter} ms after SIGTERM)` : '';
    return `${leaks.length} shared-memory objects left behind${why}: ${leaks.slice(0, 12).join(' ')}`;
  }
}

// Runs named checks in order with one shared room; a failing check prints its error and the log
// tails, the rest still run unless they depend on it. The room is always stopped.
// Two programs in a room, the first one its host and each showing the other.
export async function hostAndGuest(room, code, names = ['alice', 'bob']) {
  await room.startService();
  const [a, b] = await room.startPrograms(...names);
  await a.enter(code);
  const ida = await a.userId();
  await waitFor(`${names[0]} hosts`, async () => (await a.state()).host_id === ida);
  await b.enter(code);
  const idb = await b.userId();
  await a.waitPeerLayer(idb, 40000);
  await b.waitPeerLayer(ida, 40000);
  return { a, b, ida, idb };
}

export async function runChecks(title, body, { deadlineMs = 170000 } = {}) {
  deadlineMs *= MACHINE_SLACK;
  const room = new Room();
  let failures = 0;
  let passes = 0;
  const started = Date.now();
  const guard = setTimeout(async () => {
    console.error(`FAIL: ${title} ran longer than ${deadlineMs} ms\n${room.tails()}`);
    await room.stop();
    for (const crash of room.crashes) console.error(`FAIL: no process crashes ${crash}`);
    process.exit(1);
  }, deadlineMs);
  const check = (what, ok, detail = '') => {
    if (ok) passes++;
    else {
      failures++;
      console.error(`FAIL: ${what} ${detail}`);
    }
    return ok;
  };
  try {
    await body(room, check);
  } catch (e) {
    failures++;
    console.error(`FAIL: ${title}: ${e?.stack ?? e}`);
  } finally {
    clearTimeout(guard);
    if (failures > 0) console.error(room.tails());
    const leak = await room.stop();
    for (const crash of room.crashes) check('no process crashes', false, crash);
    if (leak) check('every process takes its shared memory with it', false, leak);
  }
  console.log(`${title}: ${passes} checks passed, ${failures} failed (${Math.round((Date.now() - started) / 1000)} s)`);
  process.exit(failures === 0 ? 0 : 1);
}
