// Headless Chromium answers our transport's offer: both pre-negotiated channels open, a message
// passes each way on each, and the page decodes our H.264 track. The driver relays signalling
// between the page and mirun_rtc_interop_peer (JSON lines on its stdin/stdout). Run by
// test_rtc_chromium.sh inside a network namespace of its own.
import { spawn } from 'node:child_process';
import { mkdtempSync, rmSync, createWriteStream, readFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { createInterface } from 'node:readline';
import { chromium } from 'playwright-core';

const build = process.env.MIRUN_TEST_BUILD_DIR;
const work = mkdtempSync(join(tmpdir(), 'mirun-rtc-chromium-'));
const peerLog = join(work, 'peer.log');
const deadline = Date.now() + 50000;
const host = { open: false, app: [], fileBegin: [], errors: [] };
let peer;
let context;
let peerExited = false;

async function cleanup() {
  if (context) await context.close().catch(() => {});
  context = undefined;
  if (peer && !peerExited) {
    peer.stdin.end();
    const ended = await new Promise((resolve) => {
      const t = setTimeout(() => resolve(false), 5000);
      peer.once('exit', () => { clearTimeout(t); resolve(true); });
    });
    if (!ended) peer.kill('SIGKILL');
  }
  rmSync(work, { recursive: true, force: true });
}

process.on('SIGTERM', async () => { await cleanup(); process.exit(1); });

function fail(what) {
  console.error(`FAIL: ${what}`);
}

function showPeerLog() {
  try { console.error(readFileSync(peerLog, 'utf8').split('\n').slice(-40).join('\n')); } catch {}
}

// The page's side: an answering connection with the channels at the ids the transport uses.
function pageSetup() {
  const state = { sigOpen: false, fileOpen: false, sigMsgs: [], fileMsgs: [], track: false, errors: [] };
  window.state = state;
  const pc = new RTCPeerConnection();
  window.pc = pc;
  const sig = pc.createDataChannel('mirun-signal', { negotiated: true, id: 0 });
  const file = pc.createDataChannel('mirun-file', { negotiated: true, id: 1 });
  sig.onopen = () => {
    state.sigOpen = true;
    sig.send(JSON.stringify({ from: 'browser', id: 'browser-1', payload: { hello: 'from browser' }, to: 'host' }));
  };
  file.onopen = () => {
    state.fileOpen = true;
    file.send(JSON.stringify({ t: 'begin', hash: 'ab'.repeat(32), size: 4 }));
  };
  sig.onmessage = (e) => state.sigMsgs.push(String(e.data));
  file.onmessage = (e) => state.fileMsgs.push(typeof e.data === 'string' ? e.data : '[binary]');
  pc.ontrack = (e) => {
    state.track = true;
    const v = document.createElement('video');
    v.muted = true;
    v.autoplay = true;
    v.srcObject = e.streams[0] ?? new MediaStream([e.track]);
    document.body.appendChild(v);
  };
  pc.onicecandidate = (e) => {
    if (e.candidate && e.candidate.candidate) window.toHost({ kind: 'candidate', candidate: e.candidate.toJSON() });
  };
  // One message at a time; candidates may come before the offer and wait for it.
  let chain = Promise.resolve();
  const early = [];
  window.fromHost = (m) => {
    chain = chain.then(async () => {
      if (m.kind === 'offer') {
        await pc.setRemoteDescription({ type: 'offer', sdp: m.sdp });
        await pc.setLocalDescription(await pc.createAnswer());
        window.toHost({ kind: 'answer', sdp: pc.localDescription.sdp });
        for (const c of early.splice(0)) await pc.addIceCandidate(c);
      } else if (m.kind === 'candidate') {
        if (pc.remoteDescription) await pc.addIceCandidate(m.candidate);
        else early.push(m.candidate);
      }
    }).catch((err) => state.errors.push(`${m.kind}: ${err}`));
  };
}

async function pageState(page) {
  return page.evaluate(async () => {
    let framesDecoded = 0;
    (await window.pc.getStats()).forEach((r) => {
      if (r.type === 'inbound-rtp' && r.kind === 'video') framesDecoded = Math.max(framesDecoded, r.framesDecoded ?? 0);
    });
    return { ...window.state, framesDecoded, ice: window.pc.iceConnectionState };
  });
}

function fromEnvelope(text) {
  try { return JSON.parse(text).payload?.hello; } catch { return undefined; }
}

let ok = false;
try {
  const env = { ...process.env };
  delete env.MIRUN_ICE_LOOPBACK; // the veth address is the only way to the page
  const log = createWriteStream(peerLog);
  peer = spawn(join(build, 'mirun_rtc_interop_peer'), [], { env, stdio: ['pipe', 'pipe', 'pipe'] });
  peer.stderr.pipe(log);
  peer.on('exit', (code) => { peerExited = true; if (code) host.errors.push(`peer exited ${code}`); });

  context = await chromium.launchPersistentContext(join(work, 'profile'), {
    executablePath: '/usr/bin/chromium',
    headless: true,
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync',
      '--disable-features=WebRtcHideLocalIpsWithMdns', '--autoplay-policy=no-user-gesture-required'],
  });
  context.setDefaultTimeout(30000);
  const page = await context.newPage();
  await page.exposeFunction('toHost', (m) => { if (!peerExited) peer.stdin.write(JSON.stringify(m) + '\n'); });
  await page.evaluate(pageSetup);

  createInterface({ input: peer.stdout }).on('line', (line) => {
    let m;
    try { m = JSON.parse(line); } catch { return; }
    if (m.kind === 'offer' || m.kind === 'candidate') page.evaluate((x) => window.fromHost(x), m).catch(() => {});
    else if (m.kind === 'open') host.open = true;
    else if (m.kind === 'app') host.app.push(m);
    else if (m.kind === 'file-begin') host.fileBegin.push(m);
    else if (m.kind === 'error') host.errors.push(m.text);
  });

  let s;
  const done = (st) => host.open && st.sigOpen && st.fileOpen && host.app.length > 0 && host.fileBegin.length > 0 &&
    st.sigMsgs.length > 0 && st.fileMsgs.length > 0 && st.framesDecoded > 0;
  while (Date.now() < deadline) {
    s = await pageState(page);
    if (done(s) || host.errors.length || s.errors.length) break;
    await new Promise((r) => setTimeout(r, 250));
  }
  const checks = [
    ['no errors on either side', host.errors.length === 0 && s.errors.length === 0,
      JSON.stringify([host.errors, s.errors])],
    ['both channels open in the page', s.sigOpen && s.fileOpen, JSON.stringify(s)],
    ['both channels open on our side', host.open],
    ['page message reached us as an app message',
      host.app.some((m) => m.peer === 'browser' && m.value?.hello === 'from browser'), JSON.stringify(host.app)],
    ['page file control reached us',
      host.fileBegin.some((m) => m.peer === 'browser' && m.hash === 'ab'.repeat(32) && m.size === 4),
      JSON.stringify(host.fileBegin)],
    ['our signal message reached the page', s.sigMsgs.some((t) => fromEnvelope(t) === 'from host'),
      JSON.stringify(s.sigMsgs)],
    ['our file-channel text reached the page', s.fileMsgs.some((t) => t.includes('file channel from host')),
      JSON.stringify(s.fileMsgs)],
    ['page decoded our H.264 track', s.track && s.framesDecoded > 0, `framesDecoded=${s.framesDecoded} ice=${s.ice}`],
  ];
  const failed = checks.filter(([, pass]) => !pass);
  for (const [what, , detail = ''] of failed) fail(`${what} ${detail}`);
  ok = failed.length === 0;
  if (!ok) showPeerLog();
  else console.log(`PASS: Chromium decoded ${s.framesDecoded} frames; both channels passed messages both ways`);
} catch (err) {
  fail(err.stack ?? String(err));
  showPeerLog();
} finally {
  await cleanup();
}
process.exit(ok ? 0 : 1);
