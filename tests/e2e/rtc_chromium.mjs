// Headless Chromium against our transport, twice: once answering our offer, once offering
// itself with its own payload numbers and a receive-only video transceiver, never answering the
// renegotiation that follows. Each time both pre-negotiated channels open, a message passes each
// way on each, and the page decodes our H.264 track. The driver relays signalling between the
// page and mirun_rtc_interop_peer (JSON lines on its stdin/stdout). Run by test_rtc_chromium.sh
// inside a network namespace of its own.
import { spawn } from 'node:child_process';
import { mkdtempSync, rmSync, createWriteStream, readFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { createInterface } from 'node:readline';
import { chromium } from 'playwright-core';

const build = process.env.MIRUN_TEST_BUILD_DIR;
const work = mkdtempSync(join(tmpdir(), 'mirun-rtc-chromium-'));
let peer;
let peerExited = false;
let context;

async function stopPeer() {
  if (peer && !peerExited) {
    peer.stdin.end();
    const ended = await new Promise((resolve) => {
      const t = setTimeout(() => resolve(false), 5000);
      peer.once('exit', () => { clearTimeout(t); resolve(true); });
    });
    if (!ended) peer.kill('SIGKILL');
  }
  peer = undefined;
}

async function cleanup() {
  await stopPeer();
  if (context) await context.close().catch(() => {});
  context = undefined;
  rmSync(work, { recursive: true, force: true });
}

process.on('SIGTERM', async () => { await cleanup(); process.exit(1); });

function fail(what) {
  console.error(`FAIL: ${what}`);
}

function showPeerLog(path) {
  try { console.error(readFileSync(path, 'utf8').split('\n').slice(-40).join('\n')); } catch {}
}

// The page's side, with the channels at the ids the transport uses. When it offers, it asks for
// video only and leaves any later offer of ours unanswered, as a browser viewer would.
function pageSetup(pageOffers) {
  const state = { sigOpen: false, fileOpen: false, sigMsgs: [], fileMsgs: [], track: false, errors: [],
    offerSdp: '', answerSdp: '', hostOfferSdp: '', unanswered: 0 };
  window.state = state;
  const pc = new RTCPeerConnection();
  window.pc = pc;
  const sig = pc.createDataChannel('mirun-signal', { negotiated: true, id: 0 });
  const file = pc.createDataChannel('mirun-file', { negotiated: true, id: 1 });
  if (pageOffers) {
    // Constrained-baseline H.264 in packetization mode 1 only, under Chromium's own number for it,
    // and its retransmission payload.
    const wanted = RTCRtpReceiver.getCapabilities('video').codecs.filter((c) => (c.mimeType === 'video/H264' &&
      /packetization-mode=1/.test(c.sdpFmtpLine ?? '') && /profile-level-id=42e01f/.test(c.sdpFmtpLine ?? '')) ||
      c.mimeType === 'video/rtx');
    pc.addTransceiver('video', { direction: 'recvonly' }).setCodecPreferences(wanted);
  }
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
  // One message at a time; candidates may come before the remote description and wait for it.
  let chain = Promise.resolve();
  const early = [];
  const flush = async () => { for (const c of early.splice(0)) await pc.addIceCandidate(c); };
  window.fromHost = (m) => {
    chain = chain.then(async () => {
      if (m.kind === 'offer' && pageOffers) {
        state.unanswered += 1;
      } else if (m.kind === 'offer') {
        state.hostOfferSdp ||= m.sdp;
        await pc.setRemoteDescription({ type: 'offer', sdp: m.sdp });
        await pc.setLocalDescription(await pc.createAnswer());
        window.toHost({ kind: 'answer', sdp: pc.localDescription.sdp });
        await flush();
      } else if (m.kind === 'answer') {
        state.answerSdp = m.sdp;
        await pc.setRemoteDescription({ type: 'answer', sdp: m.sdp });
        await flush();
      } else if (m.kind === 'candidate') {
        if (!pc.remoteDescription) early.push(m.candidate);
        // A candidate for a section only the unanswered offer has cannot be added, and need not be.
        else if (!state.unanswered || m.candidate.sdpMLineIndex < pc.remoteDescription.sdp.split('m=').length - 1)
          await pc.addIceCandidate(m.candidate);
      }
    }).catch((err) => state.errors.push(`${m.kind}: ${err}`));
  };
  window.start = async () => {
    await pc.setLocalDescription(await pc.createOffer());
    state.offerSdp = pc.localDescription.sdp;
    window.toHost({ kind: 'offer', sdp: state.offerSdp });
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

// The payload type the page offered for constrained-baseline H.264 in packetization mode 1.
function offeredH264(offer) {
  for (const m of offer.matchAll(/a=fmtp:(\d+) (.*)/g)) {
    const p = m[2];
    if (/packetization-mode=1/.test(p) && /profile-level-id=42e01f/i.test(p) &&
        new RegExp(`a=rtpmap:${m[1]} H264/90000`).test(offer)) return m[1];
  }
  return undefined;
}

// The first video section of an SDP: its payload list and direction.
function firstVideo(sdp) {
  const section = sdp.split(/\r?\n(?=m=)/).find((x) => x.startsWith('m=video'));
  if (!section) return undefined;
  const dir = section.match(/^a=(sendrecv|sendonly|recvonly|inactive)$/m)?.[1] ?? 'sendrecv';
  return { payloads: section.split(/\r?\n/)[0].split(' ').slice(3), dir };
}

// Whether the video section resends lost packets on RTX: an rtx payload it lists whose apt is the
// section's H.264 payload.
function videoRtx(sdp) {
  const section = sdp.split(/\r?\n(?=m=)/).find((x) => x.startsWith('m=video')) ?? '';
  const listed = section.split(/\r?\n/)[0].split(' ').slice(3);
  const h264 = [...section.matchAll(/^a=rtpmap:(\d+) H264\/90000/gm)].map((m) => m[1]).filter((p) => listed.includes(p));
  return [...section.matchAll(/^a=fmtp:(\d+) apt=(\d+)/gm)]
    .some((m) => listed.includes(m[1]) && h264.includes(m[2]));
}

async function round(pageOffers) {
  const name = pageOffers ? 'Chromium offers' : 'Chromium answers';
  const host = { open: false, app: [], fileBegin: [], errors: [] };
  const peerLog = join(work, `peer-${pageOffers ? 'answering' : 'offering'}.log`);
  const env = { ...process.env };
  delete env.MIRUN_ICE_LOOPBACK; // the veth address is the only way to the page
  const log = createWriteStream(peerLog);
  peerExited = false;
  peer = spawn(join(build, 'mirun_rtc_interop_peer'), pageOffers ? ['--answer'] : [],
    { env, stdio: ['pipe', 'pipe', 'pipe'] });
  const self = peer;
  peer.stderr.pipe(log);
  peer.on('exit', (code) => { if (self === peer) peerExited = true; if (code) host.errors.push(`peer exited ${code}`); });

  const page = await context.newPage();
  try {
    await page.exposeFunction('toHost', (m) => { if (!peerExited) self.stdin.write(JSON.stringify(m) + '\n'); });
    await page.evaluate(pageSetup, pageOffers);
    createInterface({ input: peer.stdout }).on('line', (line) => {
      let m;
      try { m = JSON.parse(line); } catch { return; }
      if (m.kind === 'offer' || m.kind === 'answer' || m.kind === 'candidate')
        page.evaluate((x) => window.fromHost(x), m).catch(() => {});
      else if (m.kind === 'open') host.open = true;
      else if (m.kind === 'app') host.app.push(m);
      else if (m.kind === 'file-begin') host.fileBegin.push(m);
      else if (m.kind === 'error') host.errors.push(m.text);
    });
    if (pageOffers) await page.evaluate(() => window.start());

    const deadline = Date.now() + 30000;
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
      ['both channels open in the page', s.sigOpen && s.fileOpen, `ice=${s.ice}`],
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
    const ours = pageOffers ? s.answerSdp : s.hostOfferSdp;
    checks.push(['our description resends lost video on RTX', videoRtx(ours), ours.slice(0, 1500)]);
    if (pageOffers) {
      const pt = offeredH264(s.offerSdp);
      const video = s.answerSdp ? firstVideo(s.answerSdp) : undefined;
      checks.push(['our first answer sends video on the payload type the page offered',
        pt !== undefined && video?.dir === 'sendonly' && video.payloads.includes(pt),
        `offered=${pt} answer=${JSON.stringify(video)} unanswered offers=${s.unanswered}`]);
    }
    const failed = checks.filter(([, pass]) => !pass);
    for (const [what, , detail = ''] of failed) fail(`${name}: ${what} ${detail}`);
    if (failed.length) showPeerLog(peerLog);
    else console.log(`PASS: ${name}: Chromium decoded ${s.framesDecoded} frames; both channels passed messages both ways`);
    return failed.length === 0;
  } finally {
    await page.close().catch(() => {});
    await stopPeer();
  }
}

let ok = false;
try {
  context = await chromium.launchPersistentContext(join(work, 'profile'), {
    executablePath: '/usr/bin/chromium',
    headless: true,
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync',
      '--disable-features=WebRtcHideLocalIpsWithMdns', '--autoplay-policy=no-user-gesture-required'],
  });
  context.setDefaultTimeout(30000);
  const answers = await round(false);
  const offers = await round(true);
  ok = answers && offers;
} catch (err) {
  fail(err.stack ?? String(err));
} finally {
  await cleanup();
}
process.exit(ok ? 0 : 1);
