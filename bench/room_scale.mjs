// Cost per participant of a room, and how it grows, run by room_scale.sh: for each N, a room of N
// programs through the room service, each publishing a moving 1280x720 picture at 30 frames a
// second; then for each N a room of N headless Chromium pages (one browser each), each sending a
// moving 1280x720 canvas at 30 frames a second to every other page and drawing every received
// video into a room canvas. Measured over ROOM_SCALE_SECONDS once everyone shows everyone's video:
// CPU and memory of each participant's whole process tree, its output rate, its frame-work p95 and
// the rate it shows each peer at. A benchmark: the only checks are that everyone connected.
//
// The programs' picture is a Spout sender of another process (the test probe, stopped once it has
// made its sender) whose block this script keeps rewriting, since the built-in test pattern is
// smaller than 720p. Run as `room_scale.mjs --source FILE W H FPS` it is that writer.
import { execFileSync, spawn } from 'node:child_process';
import { createRequire } from 'node:module';
import { closeSync, mkdirSync, openSync, readFileSync, readdirSync, readSync, writeSync } from 'node:fs';
import { cpus, loadavg } from 'node:os';
import { join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { memoryOf, memoryParts } from './process_memory.mjs';

const W = 1280, H = 720, FPS = 30;
// The texture block's write counter and pixel rows (capture/spout.cpp): odd while a write is under way.
const WRITE_COUNT_AT = 16, PIXELS_AT = 128;

// The picture both rooms send: a hue gradient with a white block bouncing along the top, as the
// program's own test pattern moves, in BGRA (Spout) or drawn on a canvas.
function hueRow(w) {
  const row = Buffer.alloc(w * 4);
  for (let x = 0; x < w; x++) {
    const hue = (x / w) * 6, f = hue % 1, q = Math.round(255 * (1 - f)), t = Math.round(255 * f);
    const [r, g, b] = [[255, t, 0], [q, 255, 0], [0, 255, t], [0, q, 255], [t, 0, 255], [255, 0, q]][Math.floor(hue)];
    row[x * 4] = b; row[x * 4 + 1] = g; row[x * 4 + 2] = r; row[x * 4 + 3] = 255;
  }
  return row;
}
const blockX = (i, w, u) => { const travel = w - u, p = (i * 8) % (2 * travel); return p < travel ? p : 2 * travel - p; };

function runSource(file, w, h, fps) {
  const fd = openSync(file, 'r+');
  const row = hueRow(w), u = Math.floor(Math.min(w, h) / 4);
  const whole = Buffer.alloc(w * h * 4);
  for (let y = 0; y < h; y++) row.copy(whole, y * w * 4);
  const band = Buffer.alloc(w * u * 4);
  const count = Buffer.alloc(4);
  const write = (buf, at) => {
    readSync(fd, count, 0, 4, WRITE_COUNT_AT);
    const c = count.readUInt32LE(0);
    count.writeUInt32LE((c | 1) >>> 0);
    writeSync(fd, count, 0, 4, WRITE_COUNT_AT);
    writeSync(fd, buf, 0, buf.length, PIXELS_AT + at);
    count.writeUInt32LE(((c | 1) + 1) >>> 0);
    writeSync(fd, count, 0, 4, WRITE_COUNT_AT);
  };
  write(whole, 0);
  let i = 0;
  const white = Buffer.alloc(u * 4, 255);
  setInterval(() => {
    for (let y = 0; y < u; y++) row.copy(band, y * w * 4);
    const x = blockX(i++, w, u);
    for (let y = 0; y < u; y++) white.copy(band, (y * w + x) * 4);
    write(band, 0);
  }, 1000 / fps);
  process.on('SIGTERM', () => { closeSync(fd); process.exit(0); });
}

if (process.argv[2] === '--source') {
  const [file, w, h, fps] = process.argv.slice(3);
  runSource(file, Number(w), Number(h), Number(fps));
} else {
  await main();
}

async function main() {
  const { chromium } = createRequire(join(import.meta.dirname, '../tests/e2e/package.json'))('playwright-core');
  const { lineTime, runChecks, sleep, waitFor } = await import('../tests/e2e/room_harness.mjs');
  const build = process.env.MIRUN_TEST_BUILD_DIR;
  const Ns = (process.env.ROOM_SCALE_NS ?? '2 4 8').split(/[\s,]+/).filter(Boolean).map(Number);
  const seconds = Number(process.env.ROOM_SCALE_SECONDS ?? 60);
  // The programs' compositor: the CPU one unless ROOM_SCALE_GPU=1, which keeps the GPU path on a
  // software rasteriser too; that then measures the rasteriser more than the program.
  const gpu = process.env.ROOM_SCALE_GPU === '1' ? '1' : '0';
  const CLK_TCK = Number(execFileSync('getconf', ['CLK_TCK']).toString().trim()) || 100;
  // Generous: on a loaded shared machine eight programs take long to start and to see each other.
  const CONNECT_MS = 180000;
  const CHROMIUM_ARGS = ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
    '--disable-background-networking', '--disable-component-update', '--disable-sync',
    '--disable-features=WebRtcHideLocalIpsWithMdns', '--autoplay-policy=no-user-gesture-required'];
  const self = fileURLToPath(import.meta.url);
  const mean = (xs) => (xs.length ? xs.reduce((a, b) => a + b, 0) / xs.length : NaN);
  const children = [];
  process.on('exit', () => { for (const c of children) try { c.kill('SIGKILL'); } catch {} });

  // Every process now: ppid, CPU ticks so far, and how to read its memory.
  function processTable() {
    const table = new Map();
    for (const name of readdirSync('/proc')) {
      if (!/^\d+$/.test(name)) continue;
      try {
        const stat = readFileSync(`/proc/${name}/stat`, 'utf8');
        const f = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
        table.set(Number(name), { ppid: Number(f[1]), ticks: Number(f[11]) + Number(f[12]) });
      } catch {}
    }
    return table;
  }
  function tree(root, table) {
    const out = new Set([root]);
    for (let grew = true; grew;) {
      grew = false;
      for (const [pid, p] of table) if (!out.has(pid) && out.has(p.ppid)) { out.add(pid); grew = true; }
    }
    return [...out].filter((pid) => table.has(pid));
  }
  const ticksOf = (pids, table) => pids.reduce((s, pid) => s + (table.get(pid)?.ticks ?? 0), 0);
  // CPU (% of one core) of each root's process tree from now until `done` resolves.
  async function measure(roots, done) {
    const t0 = Date.now(), before = processTable();
    const trees0 = roots.map((r) => tree(r, before));
    await done();
    const t1 = Date.now(), after = processTable();
    return roots.map((r, i) => {
      const pids = [...new Set([...trees0[i], ...tree(r, after)])];
      const cpu = ((ticksOf(pids, after) - ticksOf(pids, before)) / CLK_TCK) / ((t1 - t0) / 1000) * 100;
      return { cpu, ...memoryOf(tree(r, after)), t0, t1 };
    });
  }

  // A Spout sender in `ns` whose pictures this script writes: the probe makes it, then is stopped
  // so that it no longer paints its still pattern over ours.
  async function startSource(ns) {
    const probe = spawn(join(build, 'mirun_spout_probe'), ['send', 'Avatar', String(W), String(H)],
      { env: { ...process.env, MIRUN_SHM_NAMESPACE: ns }, stdio: ['ignore', 'pipe', 'inherit'] });
    children.push(probe);
    await new Promise((resolve, reject) => {
      let said = '';
      const late = setTimeout(() => reject(new Error(`spout_probe in ${ns} said nothing of sending in 10 s: ${said}`)), 10000);
      probe.stdout.on('data', (d) => { said += String(d); if (said.includes('sending')) { clearTimeout(late); resolve(); } });
      probe.on('exit', (code) => { clearTimeout(late); reject(new Error(`spout_probe in ${ns} ended (${code})`)); });
    });
    const block = readdirSync('/dev/shm').filter((f) => f.startsWith(`${ns}.SpoutTexture_`));
    if (block.length !== 1) throw new Error(`${ns}: ${block.length} texture blocks`);
    probe.kill('SIGSTOP');
    let stopping = false;
    probe.on('exit', (code, sig) => { if (!stopping) console.log(`spout_probe in ${ns} ended early (${code ?? sig})`); });
    const writer = spawn(process.execPath, [self, '--source', `/dev/shm/${block[0]}`, String(W), String(H), String(FPS)],
      { stdio: ['ignore', 'inherit', 'inherit'] });
    children.push(writer);
    return {
      async stop() {
        stopping = true;
        writer.kill('SIGTERM');
        probe.kill('SIGTERM');
        probe.kill('SIGCONT');  // so it unregisters its sender and removes its blocks
        await new Promise((r) => (probe.exitCode !== null ? r() : probe.once('exit', r)));
      },
    };
  }

  const DIAG = /diag sample: n=\d+ .*?出力 ([\d.]+)fps(?: p95 ([\d.]+)ms)?(.*)$/;
  async function programRound(room, n, check) {
    const tag = room.work.split('/').pop();
    const nss = Array.from({ length: n }, (_, i) => `rs-${tag}-${n}-${i}`);
    const sources = await Promise.all(nss.map(startSource));
    const names = Array.from({ length: n }, (_, i) => `p${i + 1}`);
    const programs = await Promise.all(names.map((name, i) => room.startProgram(name,
      { MIRUN_SHM_NAMESPACE: nss[i], MIRUN_DEBUG_SOURCE: '', MIRUN_DIAG_DEBUG: '1', MIRUN_GPU: gpu, MIRUN_GPU_SOFTWARE: gpu })));
    try {
      const code = `SCALE${'ABCDEFGHJKLMNPQRSTUVWXYZ'[n % 24]}`;
      const since = Date.now();
      await programs[0].enter(code);
      const ids = [await programs[0].userId()];
      await room.waitJoined(code, ids[0], since);
      for (const p of programs.slice(1)) {
        await p.enter(code);
        ids.push(await p.userId());
      }
      // Everyone shows everyone's video: a decoded picture from each peer.
      let connected = true;
      await Promise.all(programs.map((p, i) => waitFor(`${p.name} shows all ${n - 1} peers`, () => {
        const seen = new Set(p.proc.lines.filter((l) => l.at >= since).map((l) => / peer=(\S+)$/.exec(l.line.includes('new remote video') ? l.line : '')?.[1]).filter(Boolean));
        return ids.every((id, j) => j === i || seen.has(id));
      }, { timeout: CONNECT_MS, interval: 500 }).catch((e) => { connected = check(`${n} programs connected`, false, e.message); })));
      if (!connected) return null;
      check(`${n} programs connected`, true);
      // The last start counts: a room that packs restarts sending once its peers' capabilities arrive.
      const published = programs.map((p) => /encode (\d+x\d+@\d+)/.exec(p.proc.lines.filter((l) => l.at >= since && /publish local source/.test(l.line)).at(-1)?.line ?? '')?.[1] ?? '?');
      const canvas = /出力キャンバス (\d+x\d+)/.exec(programs[0].proc.findLine(/出力キャンバス/)?.line ?? '')?.[1] ?? '?';
      const usage = await measure(programs.map((p) => p.proc.child.pid), () => sleep(seconds * 1000));
      // The sampler reports every 10 s on the 10 s before; wait for the report covering the end.
      const t0 = usage[0].t0, t1 = usage[0].t1;
      await Promise.all(programs.map((p) => p.proc.waitLine(/diag sample:/, { since: t1, timeout: 20000 }).catch(() => null)));
      if (process.env.ROOM_SCALE_VERBOSE === '1')
        for (const p of programs)
          for (const l of p.proc.lines.filter((x) => /diag sample|合成|publish local|を採用/.test(x.line))) console.log(`${p.name}: ${l.line}`);
      const rows = programs.map((p, i) => {
        // Only reports whose 10 s began once measuring had: a peer first shown within a report's
        // window is left out of it, which read as a peer shown at no frames at all.
        const samples = p.proc.lines.filter((l) => l.at >= t0 + 10000 && DIAG.test(l.line)).map((l) => DIAG.exec(l.line));
        const out = mean(samples.map((m) => Number(m[1])));
        const p95 = samples.length ? Number(samples.at(-1)[2]) : NaN;
        const recv = ids.filter((_, j) => j !== i).map((id) => mean(samples.map((m) => {
          const hit = new RegExp(` / peer:${id.slice(0, 4)} ([\\d.]+)fps`).exec(m[3]);
          return hit ? Number(hit[1]) : 0;
        })));
        return { ...usage[i], out, p95, recv };
      });
      const parts = programs.map((p) => memoryParts(p.proc.child.pid));
      const memory = Object.keys(parts[0]).map((k) => `${k} ${mean(parts.map((x) => x[k])).toFixed(0)}`).join(', ');
      return { n, kind: 'program', rows, memory,
        note: `canvas ${canvas}, publishes ${[...new Set(published)].join(' ')}` };
    } finally {
      for (const p of programs) {
        await p.page?.context().close().catch(() => {});
        await p.proc.stop();
        room.programs.splice(room.programs.indexOf(p), 1);
      }
      await Promise.all(sources.map((s) => s.stop()));
    }
  }

  // The page of one browser participant: its canvas source, a connection per peer with H.264 put
  // first, and a room canvas at the output rate drawing every received video in a grid.
  function pageSetup({ w, h, fps, roomW, roomH }) {
    const src = document.createElement('canvas');
    src.width = w; src.height = h;
    const g = src.getContext('2d');
    const grad = g.createLinearGradient(0, 0, w, 0);
    for (let k = 0; k <= 6; k++) grad.addColorStop(k / 6, `hsl(${k * 60}, 100%, 50%)`);
    const u = Math.floor(Math.min(w, h) / 4);
    g.fillStyle = grad; g.fillRect(0, 0, w, h);
    let i = 0;
    setInterval(() => {
      g.fillStyle = grad; g.fillRect(0, 0, w, u);
      const travel = w - u, p = (i++ * 8) % (2 * travel);
      g.fillStyle = '#fff'; g.fillRect(p < travel ? p : 2 * travel - p, 0, u, u);
    }, 1000 / fps);
    const stream = src.captureStream(fps);
    const track = stream.getVideoTracks()[0];
    const room = document.createElement('canvas');
    room.width = roomW; room.height = roomH;
    document.body.append(src, room);
    const rg = room.getContext('2d');
    const S = window.S = { peers: new Map(), draws: 0, drawMs: [] };
    const caps = RTCRtpReceiver.getCapabilities('video').codecs;
    const h264 = caps.filter((c) => c.mimeType === 'video/H264' && /packetization-mode=1/.test(c.sdpFmtpLine ?? ''));
    const prefs = [...h264, ...caps.filter((c) => !h264.includes(c))];
    const gathered = (pc) => new Promise((r) => {
      if (pc.iceGatheringState === 'complete') return r();
      pc.addEventListener('icegatheringstatechange', () => pc.iceGatheringState === 'complete' && r());
    });
    const connection = (id) => {
      const pc = new RTCPeerConnection();
      const peer = { pc, video: null, frames: 0 };
      pc.ontrack = (e) => {
        const v = document.createElement('video');
        v.muted = true; v.autoplay = true; v.playsInline = true;
        v.srcObject = new MediaStream([e.track]);
        document.body.append(v);
        v.play().catch(() => {});
        const count = () => { peer.frames++; v.requestVideoFrameCallback(count); };
        v.requestVideoFrameCallback(count);
        peer.video = v;
      };
      S.peers.set(id, peer);
      return pc;
    };
    const sending = (tr) => {
      tr.direction = 'sendrecv';
      tr.setCodecPreferences(prefs);
      return tr.sender.replaceTrack(track);
    };
    window.offerTo = async (id) => {
      const pc = connection(id);
      await sending(pc.addTransceiver('video'));
      await pc.setLocalDescription();
      await gathered(pc);
      return pc.localDescription.sdp;
    };
    window.answerTo = async (id, sdp) => {
      const pc = connection(id);
      await pc.setRemoteDescription({ type: 'offer', sdp });
      await sending(pc.getTransceivers()[0]);
      await pc.setLocalDescription();
      await gathered(pc);
      return pc.localDescription.sdp;
    };
    window.accept = (id, sdp) => S.peers.get(id).pc.setRemoteDescription({ type: 'answer', sdp });
    window.counts = () => ({ at: performance.now(), draws: S.draws, peers: [...S.peers].map(([id, p]) => [id, p.frames]) });
    window.sent = async () => {
      const out = [];
      for (const p of S.peers.values()) {
        const stats = await p.pc.getStats();
        for (const s of stats.values()) {
          if (s.type !== 'outbound-rtp' || s.kind !== 'video') continue;
          out.push({ codec: stats.get(s.codecId)?.mimeType, size: `${s.frameWidth}x${s.frameHeight}`,
            fps: s.framesPerSecond, limited: s.qualityLimitationReason, encoder: s.encoderImplementation });
        }
      }
      return out;
    };
    setInterval(() => {
      const t0 = performance.now();
      rg.fillStyle = '#000'; rg.fillRect(0, 0, roomW, roomH);
      const shown = [...S.peers.values()].filter((p) => p.video && p.video.readyState >= 2);
      const cols = Math.ceil(Math.sqrt(shown.length)), rows = Math.ceil(shown.length / Math.max(cols, 1));
      shown.forEach((p, k) => {
        const cw = roomW / cols, ch = roomH / rows;
        rg.drawImage(p.video, (k % cols) * cw, Math.floor(k / cols) * ch, cw, ch);
      });
      rg.getImageData(0, 0, 1, 1);  // the draws are done now, not deferred past the timing
      S.drawMs.push(performance.now() - t0);
      S.draws++;
    }, 1000 / fps);
  }

  // Only in a network namespace of our own (loopback alone so far): Chromium gathers no candidate
  // on loopback, so a veth pair with both ends here and the default route into it gives the pages
  // a host address. Nothing reaches beyond the namespace.
  function giveBrowsersAnAddress() {
    const links = execFileSync('ip', ['-o', 'link']).toString().trim().split('\n');
    if (links.length === 1 && / lo: /.test(links[0])) {
      execFileSync('ip', ['link', 'add', 'rs0', 'type', 'veth', 'peer', 'name', 'rs1']);
      execFileSync('ip', ['addr', 'add', '10.254.0.1/24', 'dev', 'rs0']);
      execFileSync('ip', ['link', 'set', 'rs0', 'up']);
      execFileSync('ip', ['link', 'set', 'rs1', 'up']);
      execFileSync('ip', ['route', 'add', 'default', 'dev', 'rs0']);
    } else if (!links.some((l) => / rs0@/.test(l))) {
      throw new Error(`not in a namespace of our own: ${links.length} links`);
    }
  }

  async function chromiumRound(work, n, check, roomSize) {
    const dirs = Array.from({ length: n }, (_, i) => join(work, `chromium-${n}-${i}`));
    for (const d of dirs) mkdirSync(d, { recursive: true });
    const contexts = await Promise.all(dirs.map((d) => chromium.launchPersistentContext(d,
      { executablePath: '/usr/bin/chromium', headless: true, args: CHROMIUM_ARGS })));
    try {
      const pages = await Promise.all(contexts.map(async (c) => {
        const page = c.pages()[0] ?? await c.newPage();
        await page.setContent('<!doctype html><body style="margin:0"></body>');
        await page.evaluate(pageSetup, { w: W, h: H, fps: FPS, roomW: roomSize[0], roomH: roomSize[1] });
        return page;
      }));
      for (let i = 0; i < n; i++) {
        for (let j = i + 1; j < n; j++) {
          const offer = await pages[i].evaluate((id) => offerTo(id), j);
          const answer = await pages[j].evaluate(([id, sdp]) => answerTo(id, sdp), [i, offer]);
          await pages[i].evaluate(([id, sdp]) => accept(id, sdp), [j, answer]);
        }
      }
      try {
        await waitFor(`${n} pages show all their peers`, async () => {
          const all = await Promise.all(pages.map((p) => p.evaluate(() => counts())));
          return all.every((c) => c.peers.length === n - 1 && c.peers.every(([, f]) => f > 0)) ? all : null;
        }, { timeout: CONNECT_MS, interval: 500 });
        check(`${n} pages connected`, true);
      } catch (e) {
        check(`${n} pages connected`, false, e.message);
        return null;
      }
      const table = processTable();
      const roots = dirs.map((d) => {
        const pids = [...table.keys()].filter((pid) => {
          try { return readFileSync(`/proc/${pid}/cmdline`, 'utf8').includes(`--user-data-dir=${d}\0`); } catch { return false; }
        });
        return pids.find((pid) => !pids.includes(table.get(pid).ppid));
      });
      let before, after;
      const usage = await measure(roots, async () => {
        before = await Promise.all(pages.map((p) => p.evaluate(() => { S.drawMs = []; return counts(); })));
        await sleep(seconds * 1000);
        after = await Promise.all(pages.map((p) => p.evaluate(() => ({ ...counts(), drawMs: S.drawMs }))));
      });
      const sent = (await Promise.all(pages.map((p) => p.evaluate(() => sent())))).flat();
      const rows = pages.map((_, i) => {
        const s = (after[i].at - before[i].at) / 1000;
        const ms = [...after[i].drawMs].sort((a, b) => a - b);
        const recv = after[i].peers.map(([id, f]) => (f - before[i].peers.find(([k]) => k === id)[1]) / s);
        return { ...usage[i], out: (after[i].draws - before[i].draws) / s, p95: ms[Math.floor(ms.length * 0.95)] ?? NaN, recv };
      });
      const kinds = [...new Set(sent.map((x) => (x.encoder ? `${x.codec} (${x.encoder})` : x.codec)))].join(', ');
      const sizes = [...new Set(sent.map((x) => x.size))].join(' ');
      const limited = sent.filter((x) => x.limited && x.limited !== 'none').length;
      return { n, kind: 'chromium', rows,
        note: `sends ${kinds}, at ${sizes} when measured, ${limited} of ${sent.length} senders quality-limited` };
    } finally {
      await Promise.all(contexts.map((c) => c.close().catch(() => {})));
    }
  }

  function printTable(results) {
    const f = (v, d = 1) => (Number.isFinite(v) ? v.toFixed(d) : '—');
    const head = ['N', 'kind', 'CPU %', 'room CPU %', 'RSS MB', 'PSS MB', 'peak RSS MB', 'out fps', 'tick p95 ms',
      'recv fps min/mean', '+CPU %/peer', '+PSS MB/peer'];
    const lines = [head];
    const prev = {};
    for (const r of results) {
      const m = (k) => mean(r.rows.map((x) => x[k]));
      const recv = r.rows.flatMap((x) => x.recv);
      const cpu = m('cpu'), pss = m('pss');
      const last = prev[r.kind];
      lines.push([String(r.n), r.kind, f(cpu), f(cpu * r.n, 0), f(m('rss'), 0), f(pss, 0), f(m('hwm'), 0), f(m('out')), m('p95') >= 100 ? '≥100' : f(m('p95')),
        `${f(Math.min(...recv))}/${f(mean(recv))}`,
        last ? f((cpu - last.cpu) / (r.n - last.n)) : '—', last ? f((pss - last.pss) / (r.n - last.n), 0) : '—']);
      prev[r.kind] = { n: r.n, cpu, pss };
    }
    const widths = head.map((_, c) => Math.max(...lines.map((l) => l[c].length)));
    console.log('\nper participant (mean over the participants of a room):');
    for (const l of lines) console.log(l.map((v, c) => (c < 2 ? v.padEnd(widths[c]) : v.padStart(widths[c]))).join('  '));
    for (const r of results) console.log(`N=${r.n} ${r.kind}: ${r.note}; CPU per participant ${r.rows.map((x) => f(x.cpu, 0)).join(' ')}`);
    for (const r of results.filter((x) => x.memory)) console.log(`N=${r.n} program PSS by kind, MB: ${r.memory}`);
    // Below the aimed rate the participants took what CPU the machine gave them, not what they
    // would need: their CPU then says how loaded the machine was more than how the room grows.
    const starved = results.filter((r) => mean(r.rows.map((x) => x.out)) < 0.9 * FPS).map((r) => `N=${r.n} ${r.kind}`);
    if (starved.length) console.log(`below ${0.9 * FPS} output fps (short of CPU, figures are lower bounds): ${starved.join(', ')}`);
  }

  await runChecks('room scale benchmark', async (room, check) => {
    console.log(`${cpus().length} CPUs, load average ${loadavg().map((v) => v.toFixed(1)).join(' ')}; ` +
      `N = ${Ns.join(' ')}, ${seconds} s each`);
    await room.startService();
    const results = [];
    let roomSize = [W, H];
    for (const n of Ns) {
      const r = await programRound(room, n, check);
      if (!r) continue;
      results.push(r);
      const canvas = /canvas (\d+)x(\d+)/.exec(r.note);
      if (canvas) roomSize = [Number(canvas[1]), Number(canvas[2])];
      console.log(`programs N=${n} measured (load average ${loadavg()[0].toFixed(1)})`);
    }
    giveBrowsersAnAddress();
    for (const n of process.env.ROOM_SCALE_PROGRAMS_ONLY === '1' ? [] : Ns) {
      const r = await chromiumRound(room.work, n, check, roomSize);
      if (!r) continue;
      results.push(r);
      console.log(`chromium N=${n} measured (load average ${loadavg()[0].toFixed(1)})`);
    }
    printTable(results);
    console.log(`load average at the end ${loadavg().map((v) => v.toFixed(1)).join(' ')}; tick p95: the program's ` +
      'compositor work per frame since it joined, the page\'s room-canvas draw of one frame over the window');
  }, { deadlineMs: Ns.length * 2 * (2 * CONNECT_MS + seconds * 1000 + 60000) });
}
