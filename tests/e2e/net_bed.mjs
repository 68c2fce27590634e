// A bed of network namespaces on this machine, for room tests and benchmarks across links that are
// not perfect. Each host is a network namespace of its own (held by an `unshare --net` process,
// never named under /run/netns) with one tap interface, 10.77.0.N/24, on a VDE switch inside it;
// a wirefilter joins that switch to one hub in the caller's namespace. The wirefilter is the host's
// link: its left to right is the host's uplink, right to left its downlink, each with its own
// delay (and jitter), loss and rate (with a bounded queue), changed while running through its
// management socket. nftables in the host cuts the link both ways and restores it.
//
// Programs in a host listen on the host's own 127.0.0.1: a forwarder in each host, on a unix
// socket in the bed's folder, and a listener per port on this namespace's 127.0.0.1 (the same port
// number, which is what the program's Host and Origin checks expect) carry a page's or a preview's
// connection across.
//
// Everything the bed starts carries a parent-death signal and is killed when the caller ends, and
// the caller itself runs in a namespace of its own (isolated.sh), so nothing outlives a test.
//
// Run as `net_bed.mjs --forward SOCKET` it is the forwarder.
import { execFile, spawn } from 'node:child_process';
import { chmodSync, existsSync, mkdirSync, readlinkSync, rmSync, writeFileSync } from 'node:fs';
import { connect, createServer } from 'node:net';
import { join } from 'node:path';
import { fileURLToPath } from 'node:url';

const self = fileURLToPath(import.meta.url);
const SUBNET = '10.77.0';
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

async function until(what, probe, timeout = 10000) {
  const end = Date.now() + timeout;
  for (;;) {
    if (await probe()) return;
    if (Date.now() > end) throw new Error(`net bed: timed out waiting for ${what}`);
    await sleep(20);
  }
}

// Inside a host: each connection on the unix socket names a port on its first line and is then
// joined to 127.0.0.1:port.
function runForwarder(socketPath) {
  rmSync(socketPath, { force: true });
  createServer((outer) => {
    let head = Buffer.alloc(0);
    const onData = (chunk) => {
      head = Buffer.concat([head, chunk]);
      const nl = head.indexOf(10);
      if (nl < 0) return;
      outer.off('data', onData);
      outer.pause();
      const port = Number(head.subarray(0, nl));
      if (!(port > 0 && port < 65536)) return outer.destroy();
      const inner = connect(port, '127.0.0.1', () => {
        if (nl + 1 < head.length) inner.write(head.subarray(nl + 1));
        outer.pipe(inner).pipe(outer);
        outer.resume();
      });
      const end = () => { outer.destroy(); inner.destroy(); };
      inner.on('error', end).on('close', end);
      outer.on('error', end).on('close', end);
    };
    outer.on('data', onData);
    outer.on('error', () => outer.destroy());
  }).listen(socketPath);
  process.on('SIGTERM', () => process.exit(0));
}

// One direction of a link, as wirefilter's management commands take it ("" for both).
const SIDE = { both: '', up: 'LR', down: 'RL' };

class BedHost {
  constructor(bed, name, index) {
    this.bed = bed;
    this.name = name;
    this.address = `${SUBNET}.${index}`;
    this.dir = join(bed.dir, name);
    mkdirSync(this.dir, { recursive: true });
    this.switchDir = join(this.dir, 'sw');
    this.mgmt = join(this.dir, 'wf.mgmt');
    this.forwardSocket = join(this.dir, 'fwd.sock');
    this.chromium = join(this.dir, 'chromium');
    this.exposed = new Map();
    this.cutOn = false;
  }

  get netns() { return `/proc/${this.holder.pid}/ns/net`; }

  // The command line that runs `file` in this host's network namespace, ended with the caller.
  command(file, args = []) {
    return ['setpriv', ['--pdeathsig', 'KILL', '--', 'nsenter', `--net=${this.netns}`, '--', file, ...args]];
  }

  // Runs a command in the host to its end; resolves with its standard output.
  run(file, args = [], input) {
    const [f, a] = this.command(file, args);
    return new Promise((resolve, reject) => {
      const child = execFile(f, a, (err, stdout, stderr) => {
        if (err) reject(new Error(`${this.name}: ${file} ${args.join(' ')}: ${stderr || err.message}`));
        else resolve(stdout);
      });
      if (input !== undefined) child.stdin.end(input);
    });
  }

  async start() {
    const before = readlinkSync('/proc/self/ns/net');
    this.holder = this.bed.spawn('unshare', ['--net', '--', 'sleep', 'infinity']);
    await until(`${this.name}'s namespace`, () => {
      try { return readlinkSync(this.netns) !== before; } catch { return false; }
    });
    // No IPv6 on the bed: the programs' candidates are its IPv4 addresses and nothing else.
    await this.run('sh', ['-c', 'sysctl -qw net.ipv6.conf.all.disable_ipv6=1 net.ipv6.conf.default.disable_ipv6=1 && ip link set lo up']);
    this.bed.spawn(...this.command('vde_switch', ['--sock', this.switchDir, '--tap', 'tap0']), { stdin: true });
    await until(`${this.name}'s switch`, () => existsSync(join(this.switchDir, 'ctl')));
    await until(`${this.name}'s tap`, () => this.run('ip', ['link', 'show', 'tap0']).then(() => true, () => false));
    // Chromium only gathers candidates on an interface with a route out; the default route ends at
    // the hub, which leads nowhere else.
    await this.run('sh', ['-c', `ip addr add ${this.address}/24 dev tap0 && ip link set tap0 up && ip route add default dev tap0`]);
    this.bed.spawn('wirefilter', ['--vde-plug', `${this.switchDir}:${this.bed.hubDir}`, '--mgmt', this.mgmt], { stdin: true });
    await until(`${this.name}'s link`, () => existsSync(this.mgmt));
    this.bed.spawn(...this.command(process.execPath, [self, '--forward', this.forwardSocket]));
    await until(`${this.name}'s forwarder`, () => existsSync(this.forwardSocket));
    writeFileSync(this.chromium,
      `#!/bin/sh\n# Chromium in the bed's host ${this.name}.\nexec nsenter --net=${this.netns} -- /usr/bin/chromium "$@"\n`);
    chmodSync(this.chromium, 0o755);
  }

  // Sends management commands to the link's wirefilter; rejects on any answer but success.
  manage(lines) {
    return new Promise((resolve, reject) => {
      const s = connect(this.mgmt);
      let out = '';
      let i = 0;
      const timer = setTimeout(() => { s.destroy(); reject(new Error(`${this.name}: link management silent: ${out}`)); }, 5000);
      const next = () => {
        if (i === lines.length) {
          clearTimeout(timer);
          s.end();
          resolve(out);
          return;
        }
        s.write(`${lines[i++]}\n`);
      };
      s.on('data', (d) => {
        out += d;
        // An answer starts a line or follows the prompt ("VDEwf$ 1000 Success").
        const answers = [...out.matchAll(/(?:^|\$ )(\d{4} [^\n]*)/gm)].map((m) => m[1]);
        const bad = answers.find((a) => !a.startsWith('0000') && !a.startsWith('1000'));
        if (bad) {
          clearTimeout(timer);
          s.destroy();
          reject(new Error(`${this.name}: link management answered ${bad} to ${lines[i - 1]}`));
          return;
        }
        // The greeting carries no answer: the first command goes once it is in.
        if (answers.filter((a) => a.startsWith('1000')).length === i) next();
      });
      s.on('error', (e) => { clearTimeout(timer); reject(e); });
    });
  }

  // Sets the link in one direction ('up', 'down' or 'both'); fields left out keep their values.
  // delayMs with jitterMs (uniform, within ±jitter), lossPct, rateKbps (0 = unlimited) with a queue
  // of queueMs at that rate, beyond which packets are dropped.
  shape({ delayMs, jitterMs = 0, lossPct, rateKbps, queueMs = 250 } = {}, side = 'both') {
    const d = SIDE[side];
    if (d === undefined) throw new Error(`net bed: no side ${side}`);
    const lines = [];
    if (delayMs !== undefined) lines.push(`delay ${d}${delayMs}+${jitterMs}`);
    if (lossPct !== undefined) lines.push(`loss ${d}${lossPct}`);
    if (rateKbps !== undefined) {
      const bytes = Math.round(rateKbps * 1000 / 8);
      lines.push(`bandwidth ${d}${bytes}`, `chanbufsize ${d}${rateKbps ? Math.max(3000, Math.round(bytes * queueMs / 1000)) : 0}`);
    }
    return this.manage(lines);
  }

  // A perfect link again, both ways.
  clear() { return this.shape({ delayMs: 0, lossPct: 0, rateKbps: 0 }); }

  // Nothing in or out on the tap until restore(); loopback is untouched. Dropped at the device, so
  // a sender sees no error, as on a line that went dead.
  async cut() {
    await this.run('nft', ['-f', '-'], `table netdev bedcut {
  chain in { type filter hook ingress device "tap0" priority 0; policy drop; }
  chain out { type filter hook egress device "tap0" priority 0; policy drop; }
}\n`);
    this.cutOn = true;
  }

  async restore() {
    if (!this.cutOn) return;
    await this.run('nft', ['delete', 'table', 'netdev', 'bedcut']);
    this.cutOn = false;
  }

  // Bytes and packets through the tap so far: tx is what the host sent onto its link, before the
  // link's rate and loss.
  async counters() {
    const [link] = JSON.parse(await this.run('ip', ['-j', '-s', 'link', 'show', 'dev', 'tap0']));
    const s = link.stats64;
    return { txBytes: s.tx.bytes, rxBytes: s.rx.bytes, txPackets: s.tx.packets, rxPackets: s.rx.packets };
  }

  // Makes the host's 127.0.0.1:port reachable at this namespace's 127.0.0.1:port; resolves with
  // the port (rejects when this namespace already uses that number).
  expose(port) {
    if (!this.exposed.has(port)) {
      const server = createServer((outer) => {
        // The port line goes first: writes queue in order until the socket connects.
        const inner = connect(this.forwardSocket);
        inner.write(`${port}\n`);
        outer.pipe(inner).pipe(outer);
        const end = () => { outer.destroy(); inner.destroy(); };
        inner.on('error', end).on('close', end);
        outer.on('error', end).on('close', end);
      });
      this.exposed.set(port, new Promise((resolve, reject) => {
        server.once('error', (e) => { this.exposed.delete(port); reject(e); });
        server.listen(port, '127.0.0.1', () => resolve(port));
      }));
      this.bed.servers.push(server);
    }
    return this.exposed.get(port);
  }
}

export class NetBed {
  // A bed in `dir` (made if missing) with its hub; nothing else yet.
  static async create(dir) {
    const bed = new NetBed(dir);
    await bed.startHub();
    return bed;
  }

  constructor(dir) {
    this.dir = dir;
    this.hubDir = join(dir, 'hub');
    this.children = [];
    this.servers = [];
    this.hosts = new Map();
    this.next = 2;
    this.stopped = false;
    mkdirSync(dir, { recursive: true });
    this.onExit = () => { for (const c of this.children) try { c.kill('SIGKILL'); } catch {} };
    process.on('exit', this.onExit);
  }

  // A bed process, killed when the caller ends; `stdin` keeps its console open (the VDE tools also
  // end when it closes).
  spawn(file, args, { stdin = false } = {}) {
    if (file !== 'setpriv') [file, args] = ['setpriv', ['--pdeathsig', 'KILL', '--', file, ...args]];
    const child = spawn(file, args, { stdio: [stdin ? 'pipe' : 'ignore', 'ignore', 'pipe'] });
    let err = '';
    child.stderr.on('data', (d) => { err = (err + d).slice(-2000); });
    child.on('exit', (code, signal) => {
      if (!this.stopped) console.error(`net bed: ${file} ${args.slice(-4).join(' ')} ended (${code ?? signal}) ${err}`);
    });
    this.children.push(child);
    return child;
  }

  async startHub() {
    this.spawn('vde_switch', ['--hub', '--sock', this.hubDir], { stdin: true });
    await until('the hub', () => existsSync(join(this.hubDir, 'ctl')));
  }

  // A new host joined to the hub, its link perfect until shaped.
  async addHost(name) {
    if (this.hosts.has(name)) throw new Error(`net bed: host ${name} exists`);
    const host = new BedHost(this, name, this.next++);
    this.hosts.set(name, host);
    await host.start();
    return host;
  }

  host(name) { return this.hosts.get(name); }

  async stop() {
    if (this.stopped) return;
    this.stopped = true;
    for (const s of this.servers) s.close();
    for (const c of this.children) try { c.kill('SIGKILL'); } catch {}
    await Promise.all(this.children.map((c) => (c.exitCode !== null || c.signalCode !== null
      ? null : new Promise((r) => c.once('exit', r)))));
    process.off('exit', this.onExit);
  }
}

// A bed in a room's folder (room_harness.mjs), stopped after the room's own processes.
export async function roomBed(room) {
  const bed = await NetBed.create(join(room.work, 'bed'));
  room.cleanups.push(() => bed.stop());
  return bed;
}

if (process.argv[1] === self && process.argv[2] === '--forward') runForwarder(process.argv[3]);
