// Connect time of two Chromium peer connections, the browser's side of the comparison that
// connect_bench.sh makes with BM_ConnectLoopback. Each round builds the same shape of connection
// as the transport's: a video and an audio transceiver and the two pre-negotiated channels. The
// clock runs from building the offering side until both sides are connected and all four channel
// ends are open; the answering side is built when the offer reaches it. Signalling is relayed
// inside the page, as the benchmark relays it inside one process. Run inside a network namespace
// of its own (Chromium gathers no loopback candidates).
import { withChromium } from './headless_chromium.mjs';

const rounds = Number(process.env.CONNECT_BENCH_ROUNDS ?? 5);
const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];

function connectOnce() {
  return new Promise((resolve, reject) => {
    const t0 = performance.now();
    const marks = {};
    const pcs = [];
    let pending = 6;  // two connections, four channel ends
    const mark = (what) => {
      if (marks[what] !== undefined) return;
      marks[what] = performance.now() - t0;
      if (--pending === 0) {
        const ms = performance.now() - t0;
        for (const pc of pcs) pc.close();
        resolve({ ms, marks });
      }
    };
    const side = (name) => {
      const pc = new RTCPeerConnection();
      pcs.push(pc);
      pc.addTransceiver('video', { direction: 'sendrecv' });
      pc.addTransceiver('audio', { direction: 'sendrecv' });
      for (const [label, id] of [['mirun-signal', 0], ['mirun-file', 1]])
        pc.createDataChannel(label, { negotiated: true, id }).onopen = () => mark(`${name} ${label} open`);
      pc.onconnectionstatechange = () => {
        if (pc.connectionState === 'connected') mark(`${name} connected`);
        if (pc.connectionState === 'failed') reject(new Error(`${name} failed`));
      };
      return pc;
    };
    const a = side('offerer');
    let b;
    const early = [];
    a.onicecandidate = (e) => {
      if (!e.candidate) return;
      if (b?.remoteDescription) b.addIceCandidate(e.candidate).catch(reject);
      else early.push(e.candidate);
    };
    (async () => {
      await a.setLocalDescription(await a.createOffer());
      b = side('answerer');
      b.onicecandidate = (e) => { if (e.candidate) a.addIceCandidate(e.candidate).catch(reject); };
      await b.setRemoteDescription(a.localDescription);
      for (const c of early.splice(0)) await b.addIceCandidate(c);
      await b.setLocalDescription(await b.createAnswer());
      await a.setRemoteDescription(b.localDescription);
    })().catch(reject);
    setTimeout(() => reject(new Error(`no connection after 30 s: ${JSON.stringify(marks)}`)), 30000);
  });
}

await withChromium('connect-bench', [], async (context) => {
  const page = await context.newPage();
  const times = [];
  // One round first, as the benchmark's first iteration also pays for what a process sets up once.
  for (let i = 0; i <= rounds; i++) {
    const r = await page.evaluate(connectOnce);
    if (i === 0) console.log(`chromium warm-up: ${r.ms.toFixed(1)} ms`);
    else times.push(r.ms);
    if (process.env.CONNECT_BENCH_MARKS) console.log(JSON.stringify(r.marks));
  }
  console.log(`chromium connect (offer → connected, channels open): ${times.map((t) => t.toFixed(1)).join(' ')} ms`);
  console.log(`chromium connect median: ${median(times).toFixed(1)} ms over ${times.length} rounds`);
});
