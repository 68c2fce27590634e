// A hostile WebRTC peer in a real room: a bare member on the room service sends the program offers
// of thousands of media sections or ssrc lines, floods of ICE candidates, huge candidates and a
// stream of offers under fresh ICE credentials. Each is refused with a log line, the program keeps
// its memory, and a newcomer who joins right after is greeted at once. Then a headless Chromium
// peer opens hundreds of data channels on a real connection, or sends on hundreds of streams with
// no channel opened, and leaves: the program opens none of them, its threads stay where they were
// while the peer goes on sending, and are back at the start once it has left.
import { readdirSync, readFileSync } from 'node:fs';
import { chromium } from 'playwright-core';
import { runChecks, sleep, waitFor } from './room_harness.mjs';

const ROOM = 'PEER7E';
const HOSTILE = 'ffffee02';
const GREET_MS = 10000;
const RSS_MARGIN_KB = 60 * 1024;

const rssKb = (pid) => Number(readFileSync(`/proc/${pid}/status`, 'utf8').match(/^VmRSS:\s+(\d+)/m)[1]);
const threads = (pid) => readdirSync(`/proc/${pid}/task`).length;

// The program's own offer with its sections repeated, extra lines in the first one, or other ICE
// credentials.
function sections(sdp) {
  const lines = sdp.split('\r\n').filter((l) => l);
  const first = lines.findIndex((l) => l.startsWith('m='));
  const session = lines.slice(0, first);
  const media = [];
  for (const l of lines.slice(first)) {
    if (l.startsWith('m=')) media.push([]);
    media[media.length - 1].push(l);
  }
  return { session, media };
}
const join = (session, media) => [...session, ...media.flat()].join('\r\n') + '\r\n';

function manySections(template, n) {
  const { session, media } = sections(template);
  const video = media.find((m) => m[0].startsWith('m=video'));
  const out = [];
  for (let i = 0; i < n; i++) out.push(video.map((l) => (l.startsWith('a=mid:') ? `a=mid:v${i}` : l)));
  const bundle = `a=group:BUNDLE ${out.map((_, i) => `v${i}`).join(' ')}`;
  return join(session.map((l) => (l.startsWith('a=group:BUNDLE') ? bundle : l)), out);
}

function manySsrcLines(template, n) {
  const { session, media } = sections(template);
  const extra = [];
  for (let i = 0; i < n; i++) extra.push(`a=ssrc:${1000 + i} cname:hostile${i}`);
  return join(session, media.map((m, i) => (i === 0 ? [...m, ...extra] : m)));
}

// A bare member straight on the service, which it admits on its name card.
async function member(room, code, userId) {
  const ws = new WebSocket(`ws://127.0.0.1:${room.servicePort}/ws/${code}?userId=${userId}&client=zediz`);
  const m = { ws, messages: [], send: (v) => ws.send(JSON.stringify(v)) };
  ws.onopen = () => m.send({ type: 'namecard', name: userId, title: '', sourceType: 'camera', nw: 1280, nh: 720 });
  ws.onmessage = (e) => { try { m.messages.push(JSON.parse(e.data)); } catch {} };
  room.raws.push(m);
  await waitFor(`${userId} in room ${code}`, () => m.messages.some((v) => v.type === 'room-joined'), { timeout: 20000 });
  return m;
}

const withUfrag = (template, ufrag) => template.replace(/a=ice-ufrag:\S+/g, `a=ice-ufrag:${ufrag}`);

const candidate = (i, pad = '') => ({
  candidate: `candidate:${i} 1 udp 2122260223 10.${(i >> 16) & 255}.${(i >> 8) & 255}.${i & 255} ${10000 + (i % 50000)} typ host${pad}`,
  sdpMid: '0', sdpMLineIndex: 0, usernameFragment: null,
});

await runChecks('a hostile peer in a real room', async (room, check) => {
  await room.startService();
  // A member in the room before the program gets the program's own offer, the template of every
  // hostile one; the hostile member comes after the program, so it is the one that offers.
  const z = await member(room, ROOM, 'ffffee01');
  // Its ICE on the namespace's veth address, where the browser peer below gathers.
  const h = await room.startProgram('host', { MIRUN_ICE_LOOPBACK: '' });
  await h.enter(ROOM, 'Host');
  const idH = await h.userId();
  const offer = await waitFor('the program\'s offer to the first member',
    () => z.messages.find((m) => m.type === 'offer' && m.from === idH));
  const template = offer.sdp;
  console.log(`the program's offer: ${template.length} bytes, ${template.split('\n').length - 1} lines, `
    + `${template.split('\nm=').length - 1} media sections`);
  z.ws.close();
  const x = await member(room, ROOM, HOSTILE);
  const pid = h.proc.child.pid;
  await sleep(2000);

  // Everything the hostile member sent has been relayed to the program, ahead of a newcomer's join.
  const relayed = (type, n, since) => waitFor(`${n} ${type} relayed`, () => room.service.lines.filter(
    (l) => l.at >= since && l.line.includes(`relay type=${type} from=${HOSTILE} `)).length >= n, { timeout: 60000 });

  // A newcomer straight after the flood: the program's name card must reach it without waiting on
  // whatever the hostile peer's negotiation costs.
  let newcomers = 0;
  const greeted = async (label) => {
    const started = Date.now();
    const y = await member(room, ROOM, `ffffee${(0x10 + newcomers++).toString(16)}`);
    try {
      await waitFor(`${label}: the program's name card to the newcomer`,
        () => y.messages.some((m) => m.type === 'namecard' && m.from === idH), { timeout: GREET_MS, interval: 50 });
      const ms = Date.now() - started;
      console.log(`${label}: newcomer greeted after ${ms} ms`);
      return true;
    } catch (e) {
      check(`${label}: a newcomer is greeted meanwhile`, false, e.message);
      return false;
    } finally {
      y.ws.close();
    }
  };

  const cases = [
    // The probe's offers are megabytes; the smaller ones are within the size and past the count.
    { label: '5,000 media sections', refused: /offer refused \(\d+ bytes/,
      relay: ['offer', 1], send: () => x.send({ type: 'offer', to: idH, sdp: manySections(template, 5000) }) },
    { label: '100 media sections', refused: /offer refused \(\d+ media sections/,
      relay: ['offer', 1], send: () => x.send({ type: 'offer', to: idH, sdp: manySections(template, 100) }) },
    { label: '200,000 ssrc lines', refused: /offer refused \(\d+ bytes/,
      relay: ['offer', 1], send: () => x.send({ type: 'offer', to: idH, sdp: manySsrcLines(template, 200000) }) },
    { label: '8,000 ssrc lines', refused: /offer refused \(\d+ lines/,
      relay: ['offer', 1], send: () => x.send({ type: 'offer', to: idH, sdp: manySsrcLines(template, 8000) }) },
    { label: '20,000 candidates', refused: /ICE candidates refused/, relay: ['ice-candidate', 20000],
      send: () => {
        x.send({ type: 'offer', to: idH, sdp: withUfrag(template, 'hostile0') });
        for (let i = 0; i < 20000; i++) x.send({ type: 'ice-candidate', to: idH, candidate: candidate(i) });
      } },
    { label: '100 candidates of 1 MiB', refused: /ICE candidate refused.*bytes/, relay: ['ice-candidate', 100],
      send: () => {
        const pad = ` ${'x'.repeat(1 << 20)}`;
        for (let i = 0; i < 100; i++) x.send({ type: 'ice-candidate', to: idH, candidate: candidate(i, pad) });
      } },
    { label: '1,000 offers with fresh ICE credentials', refused: /offers? replaced by a newer one/, relay: ['offer', 1000],
      send: () => { for (let i = 0; i < 1000; i++) x.send({ type: 'offer', to: idH, sdp: withUfrag(template, `fresh${i}`) }); } },
  ];
  for (const c of cases) {
    const since = Date.now();
    const rssBefore = rssKb(pid);
    const builtBefore = h.proc.lines.filter((l) => /offer glare → PC を作り直して/.test(l.line)).length;
    c.send();
    await relayed(...c.relay, since);
    const ok = await greeted(c.label);
    if (ok) check(`${c.label}: a newcomer is greeted meanwhile`, true);
    try {
      await h.proc.waitLine(c.refused, { since, timeout: 20000 });
      check(`${c.label}: refused with a log line`, true);
    } catch (e) {
      check(`${c.label}: refused with a log line`, false, e.message);
    }
    await sleep(1000);
    const rssAfter = rssKb(pid);
    const built = h.proc.lines.filter((l) => /offer glare → PC を作り直して/.test(l.line)).length - builtBefore;
    console.log(`${c.label}: RSS ${rssBefore} kB -> ${rssAfter} kB, ${built} connections built`);
    check(`${c.label}: the program's memory stays within 60 MB`, rssAfter - rssBefore <= RSS_MARGIN_KB,
      `${rssBefore} kB -> ${rssAfter} kB`);
    if (c.label.startsWith('1,000')) check(`${c.label}: only a few connections are built`, built <= 10, `${built} built`);
  }
  const s = await h.state();
  check('the program is still the room\'s host', s.host_id === idH, `host ${s.host_id}`);
  x.ws.close();
  await h.proc.waitLine(new RegExp(`peer-left user_id=${HOSTILE}`), { timeout: 20000 });

  // A real connection from a browser peer that opens data channels of its own on top of the two the
  // program uses.
  const browser = await chromium.launch({
    executablePath: '/usr/bin/chromium', headless: true,
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--no-first-run', '--disable-background-networking',
      '--disable-component-update', '--disable-sync'],
  });
  room.cleanups.push(() => browser.close());
  await sleep(3000);
  const start = threads(pid);
  for (const [n, channels, raw] of [[1, 16, false], [2, 500, false], [3, 500, true]]) {
    const label = raw ? `${channels} streams sent on without a channel` : `${channels} data channels`;
    const id = `ffffee2${n}`;
    const page = await (await browser.newContext()).newPage();
    const c = await member(room, ROOM, id);
    await page.exposeFunction('toHost', (m) => c.send({ ...m, to: idH }));
    const receive = c.ws.onmessage;
    c.ws.onmessage = (e) => {
      receive(e);
      const m = JSON.parse(e.data);
      if (m.from === idH && ['answer', 'ice-candidate'].includes(m.type)) page.evaluate((v) => window.fromHost(v), m);
    };
    await page.evaluate(browserPeer);
    await waitFor(`${label}: the program's channels open`, () => page.evaluate(() => window.state.open), { timeout: 30000 });
    if (n === 1) console.log(`the browser's offer: ${(await page.evaluate(() => window.state.offer)).length} bytes`);
    const connected = threads(pid);
    const settled = (limit) => waitFor('threads to settle', () => threads(pid) <= limit, { timeout: 5000 }).catch(() => 0);
    if (raw) {
      // Negotiated on the browser's side only: data on streams the program never opened, with no
      // open message, and more of it all the time the threads are counted.
      await page.evaluate((k) => window.sendRaw(k), channels);
      const sending = await waitFor(`${label}: the browser sends on every stream`,
        () => page.evaluate((k) => window.state.rawSent >= 3 * k, channels), { timeout: 30000 }).catch((e) => e.message);
      check(`${label}: the browser sends on every stream`, sending === true, sending);
      await settled(connected + 4);
    } else {
      // The association takes no stream past the program's two: the browser's open messages are
      // refused with it (the browser holds its channels open all the same), so the program never
      // sees a channel of the browser's own open.
      const seen = () => h.proc.lines.filter((l) => /data channel opened by the peer refused/.test(l.line)).length;
      const seenBefore = seen();
      await page.evaluate((k) => window.openChannels(k), channels);
      await waitFor(`${label}: the browser's channels open on its side`,
        () => page.evaluate((k) => window.state.opened === k, channels), { timeout: 30000 }).catch(() => 0);
      await sleep(1000);
      check(`${label}: the program sees none of them open`, seen() === seenBefore, `${seen() - seenBefore} seen`);
      await settled(connected + 4);
    }
    const during = threads(pid);
    if (raw) {
      const more = await page.evaluate(() => window.state.rawSent);
      await sleep(500);
      check(`${label}: the browser is still sending`, await page.evaluate((m) => window.state.rawSent > m, more));
    }
    check(`${label}: the program's own channels stay open`, await page.evaluate(() => window.state.stillOpen()));
    console.log(`${label}: threads ${start} at the start, ${connected} connected, ${during} after the channels`);
    check(`${label}: the channels cost no threads while connected`, during <= connected + 4, `${connected} -> ${during}`);
    await page.evaluate(() => { window.state.stopRaw?.(); window.pc.close(); });
    c.ws.close();
    await page.context().close();
    await h.proc.waitLine(new RegExp(`peer(?: removed \\(connection closed\\)|-left: connection closed \\(no active DC\\)) peer_id=${id}`),
      { timeout: 30000 });
    await settled(start + 4);
    const back = threads(pid);
    console.log(`${label}: threads ${back} after the peer left`);
    check(`${label}: threads back to the start after the peer left`, back <= start + 4, `${start} -> ${back}`);
  }
}, { deadlineMs: 170000 });

// The browser's side: the program's two channels at their fixed ids, a receive-only video section
// as a viewer's, `openChannels(n)` for channels of its own and `sendRaw(n)` for data on streams of
// its own without opening a channel.
function browserPeer() {
  const state = { open: false, opened: 0, rawSent: 0, offer: '' };
  window.state = state;
  const pc = new RTCPeerConnection();
  window.pc = pc;
  const sig = pc.createDataChannel('mirun-signal', { negotiated: true, id: 0 });
  const file = pc.createDataChannel('mirun-file', { negotiated: true, id: 1 });
  const both = () => { state.open = sig.readyState === 'open' && file.readyState === 'open'; };
  sig.onopen = both;
  file.onopen = both;
  state.stillOpen = () => sig.readyState === 'open' && file.readyState === 'open';
  const wanted = RTCRtpReceiver.getCapabilities('video').codecs.filter((c) => (c.mimeType === 'video/H264'
    && /packetization-mode=1/.test(c.sdpFmtpLine ?? '') && /profile-level-id=42e01f/.test(c.sdpFmtpLine ?? ''))
    || c.mimeType === 'video/rtx');
  pc.addTransceiver('video', { direction: 'recvonly' }).setCodecPreferences(wanted);
  pc.onicecandidate = (e) => {
    if (e.candidate && e.candidate.candidate) window.toHost({ type: 'ice-candidate', candidate: e.candidate.toJSON() });
  };
  let chain = Promise.resolve();
  const early = [];
  window.fromHost = (m) => {
    chain = chain.then(async () => {
      if (m.type === 'answer') {
        await pc.setRemoteDescription({ type: 'answer', sdp: m.sdp });
        for (const c of early.splice(0)) await pc.addIceCandidate(c);
      } else if (m.type === 'ice-candidate' && m.candidate?.candidate) {
        if (!pc.remoteDescription) early.push(m.candidate);
        else await pc.addIceCandidate(m.candidate).catch(() => {});
      }
    }).catch(() => {});
  };
  window.openChannels = (n) => {
    for (let i = 0; i < n; i++) {
      const ch = pc.createDataChannel(`extra-${i}`);
      ch.onopen = () => { state.opened++; };
    }
  };
  window.sendRaw = (n) => {
    const raw = [];
    for (let i = 0; i < n; i++) raw.push(pc.createDataChannel(`raw-${i}`, { negotiated: true, id: 2 + i }));
    const timer = setInterval(() => {
      for (const ch of raw) {
        if (ch.readyState !== 'open' || ch.bufferedAmount > 4096) continue;
        ch.send('raw');
        state.rawSent++;
      }
    }, 100);
    state.stopRaw = () => clearInterval(timer);
  };
  pc.createOffer().then((o) => pc.setLocalDescription(o)).then(() => {
    state.offer = pc.localDescription.sdp;
    window.toHost({ type: 'offer', sdp: state.offer });
  });
}
