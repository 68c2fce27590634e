// Programs and Chromium side by side across the links of a home connection, run by net_bed.sh: a
// bed of network namespaces (tests/e2e/net_bed.mjs) with the room service, each program and each
// of two headless Chromium browsers on a host of its own. Two programs in a room, each publishing
// a moving 1280x720 picture (the test probe's moving sender); two Chromium pages, each sending a
// moving 1280x720 canvas at 30 frames a second to the other over one peer connection (H.264 first),
// signalled through this script. Each condition is set on the first program's and the first
// page's links alike, at the same time, on the same connections as the condition before; a third
// program joins for the last. Measured per direction over NET_BED_SECONDS (default 20): the
// pictures shown a second (the receiving program's preview, the receiving page's video frame
// callbacks), the share of whole seconds under 20, the freezes over 250 ms (count, longest), glass
// to glass (p50, p95 from the wall-clock stamp the sender paints on each picture, picture_stamp.mjs,
// to the arrival of the receiving program's preview frame or the receiving page's expected display
// time; the share of new pictures whose stamp was read; and beside it the receiving program's own
// picture on its own preview, the part that is no network's), the retransmissions sent and the
// keyframe requests the receiver sent, the rate the sender reports (the program's video stats
// lines, Chromium's outbound statistics) and what the sender's host put on its link. A benchmark:
// the only checks are that everyone connected.
import { createRequire } from 'node:module';
import { cpus, loadavg } from 'node:os';
import { join } from 'node:path';

const { chromium } = createRequire(join(import.meta.dirname, '../tests/e2e/package.json'))('playwright-core');
const { runChecks, sleep, startSpoutSender, waitFor } = await import('../tests/e2e/room_harness.mjs');
const { roomBed } = await import('../tests/e2e/net_bed.mjs');
const { PictureWatch, ageSummary, pictureSummary, statsGrowth, videoStats } = await import('../tests/e2e/peer_video.mjs');
const { STAMP_SOURCE } = await import('../tests/e2e/picture_stamp.mjs');

const SECONDS = Number(process.env.NET_BED_SECONDS ?? 20);
const SETTLE_MS = 3000;
const ROOM = 'BED234';
const CHROMIUM_ARGS = ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
  '--disable-background-networking', '--disable-component-update', '--disable-sync',
  '--disable-features=WebRtcHideLocalIpsWithMdns', '--autoplay-policy=no-user-gesture-required',
  '--disable-renderer-backgrounding', '--disable-background-timer-throttling', '--disable-backgrounding-occluded-windows'];

// The conditions, each on the first participant's link of each kind (both ways unless `side`).
const CONDITIONS = [
  { name: 'clean', link: {} },
  { name: '1 % loss, 20 ms', link: { lossPct: 1, delayMs: 20 } },
  { name: '3 % loss, 50 ms ± 5', link: { lossPct: 3, delayMs: 50, jitterMs: 5 } },
  { name: '3 s outage', outageMs: 3000 },
  { name: 'sender uplink 2 Mbit/s', link: { rateKbps: 2000, queueMs: 250 }, side: 'up' },
  { name: '3 participants, 3 Mbit/s uplinks', link: { rateKbps: 3000, queueMs: 250 }, side: 'up', three: true },
].filter((c) => !process.env.NET_BED_ONLY || process.env.NET_BED_ONLY.split(',').some((w) => c.name.includes(w)));

// One browser participant: a moving canvas like the programs' picture (a hue gradient, a white
// block bouncing along the top quarter, grain over the bottom quarter that changes every frame,
// the wall-clock stamp under the block), one peer connection sending it and showing what comes
// back, the times of the pictures shown and their stamps' ages. Needs STAMP_SOURCE in the page.
function participant({ w, h, fps }) {
  const src = document.createElement('canvas');
  src.width = w; src.height = h;
  const g = src.getContext('2d');
  const grad = g.createLinearGradient(0, 0, w, 0);
  for (let k = 0; k <= 6; k++) grad.addColorStop(k / 6, `hsl(${k * 60}, 100%, 50%)`);
  g.fillStyle = grad; g.fillRect(0, 0, w, h);
  const u = Math.floor(h / 4);
  const grains = Array.from({ length: 8 }, () => {
    const img = g.getImageData(0, h - u, w, u);
    for (let i = 0; i < img.data.length; i += 4) {
      const k = 0.63 + Math.random() * 0.37;
      img.data[i] *= k; img.data[i + 1] *= k; img.data[i + 2] *= k;
    }
    return img;
  });
  let n = 0;
  setInterval(() => {
    g.fillStyle = grad; g.fillRect(0, 0, w, u);
    const travel = w - u, p = (n * 8) % (2 * travel);
    g.fillStyle = '#fff'; g.fillRect(p < travel ? p : 2 * travel - p, 0, u, u);
    g.putImageData(grains[Math.floor(Math.random() * grains.length)], 0, h - u);
    paintStamp(g, w, h, Date.now());
    n++;
  }, 1000 / fps);
  const track = src.captureStream(fps).getVideoTracks()[0];
  const caps = RTCRtpReceiver.getCapabilities('video').codecs;
  const h264 = caps.filter((c) => c.mimeType === 'video/H264' && /packetization-mode=1/.test(c.sdpFmtpLine ?? ''));
  const prefs = [...h264, ...caps.filter((c) => !h264.includes(c))];
  const pc = window.pc = new RTCPeerConnection();
  window.shown = [];
  window.ages = [];
  // What the page shows is read at half its size.
  const look = document.createElement('canvas');
  look.width = w / 2; look.height = h / 2;
  const lg = look.getContext('2d', { willReadFrequently: true });
  let lastStamp = null;
  const age = (v, now, meta) => {
    lg.drawImage(v, 0, 0, look.width, look.height);
    const stamp = readFrameStamp({ w: look.width, h: look.height, rgba: lg.getImageData(0, 0, look.width, look.height).data });
    // As on the programs' previews (peer_video.mjs): the same stamp again is the same picture.
    if (stamp !== null && stamp === lastStamp) return;
    if (stamp !== null) lastStamp = stamp;
    window.ages.push({ at: performance.timeOrigin + now, ms: stamp === null ? null : stampAge(stamp, performance.timeOrigin + meta.expectedDisplayTime) });
  };
  pc.ontrack = (e) => {
    const v = document.createElement('video');
    v.muted = true; v.autoplay = true; v.playsInline = true;
    v.srcObject = new MediaStream([e.track]);
    document.body.append(v);
    v.play().catch(() => {});
    const seen = (now, meta) => {
      window.shown.push(performance.timeOrigin + now);
      age(v, now, meta);
      v.requestVideoFrameCallback(seen);
    };
    v.requestVideoFrameCallback(seen);
  };
  const gathered = () => new Promise((r) => {
    if (pc.iceGatheringState === 'complete') return r();
    pc.addEventListener('icegatheringstatechange', () => pc.iceGatheringState === 'complete' && r());
  });
  const sending = async (tr) => {
    tr.direction = 'sendrecv';
    tr.setCodecPreferences(prefs);
    await tr.sender.replaceTrack(track);
  };
  window.offer = async () => {
    await sending(pc.addTransceiver('video'));
    await pc.setLocalDescription();
    await gathered();
    return pc.localDescription.sdp;
  };
  window.answer = async (sdp) => {
    await pc.setRemoteDescription({ type: 'offer', sdp });
    await sending(pc.getTransceivers()[0]);
    await pc.setLocalDescription();
    await gathered();
    return pc.localDescription.sdp;
  };
  window.accept = (sdp) => pc.setRemoteDescription({ type: 'answer', sdp });
  window.videoStats = async () => {
    const out = { at: Date.now() };
    for (const s of (await pc.getStats()).values()) {
      if (s.kind !== 'video') continue;
      if (s.type === 'outbound-rtp') out.out = s;
      if (s.type === 'inbound-rtp') out.in = s;
    }
    return JSON.parse(JSON.stringify(out));
  };
}

await runChecks('network bed benchmark', async (room, check) => {
  const bed = await roomBed(room);
  const names = ['p1', 'p2', 'p3', 'c1', 'c2'];
  const hosts = Object.fromEntries((await Promise.all(['service', ...names].map((n) => bed.addHost(n)))).map((h) => [h.name, h]));
  await room.startService({ host: hosts.service });
  const tag = room.work.split('/').pop();
  const programs = await Promise.all(['p1', 'p2', 'p3'].map(async (name) => {
    await startSpoutSender(`${tag}-${name}`, 'Avatar', 1280, 720, 'move', ['bgra', 'stamp']);
    return room.startProgram(name, { MIRUN_SHM_NAMESPACE: `${tag}-${name}`, MIRUN_DEBUG_SOURCE: '' }, { host: hosts[name] });
  }));
  const [p1, p2, p3] = programs;

  // The browsers, each in its host, closed with the room.
  const browsers = await Promise.all(['c1', 'c2'].map((n) => chromium.launch({ executablePath: hosts[n].chromium, headless: true, args: CHROMIUM_ARGS })));
  room.cleanups.push(() => Promise.all(browsers.map((b) => b.close().catch(() => {}))));
  const pages = await Promise.all(browsers.map((b) => b.newPage()));
  await Promise.all(pages.map(async (p) => {
    await p.evaluate(STAMP_SOURCE);
    await p.evaluate(participant, { w: 1280, h: 720, fps: 30 });
  }));
  const offer = await pages[0].evaluate(() => window.offer());
  const answer = await pages[1].evaluate((sdp) => window.answer(sdp), offer);
  await pages[0].evaluate((sdp) => window.accept(sdp), answer);

  const ids = new Map();
  for (const p of [p1, p2]) {
    const since = Date.now();
    await p.enter(ROOM);
    ids.set(p, await p.userId());
    await room.waitJoined(ROOM, ids.get(p), since);
  }
  await Promise.all([p1.waitPatternAt(`peer:${ids.get(p2)}`, 60000), p2.waitPatternAt(`peer:${ids.get(p1)}`, 60000)]);
  await Promise.all(pages.map((p, i) => waitFor(`page ${i + 1} shows the other's video`, () => p.evaluate(() => window.shown.length > 30), { timeout: 60000 })));
  check('programs and pages connected', true);

  const watches = new Map(await Promise.all(programs.map(async (p) => [p, await PictureWatch.start(p)])));
  // Each program's own picture on its own preview: the floor under its peers' glass to glass.
  for (const w of watches.values()) w.track('Avatar');
  const programDirections = (list) => list.flatMap((s) => list.filter((r) => r !== s).map((r) => ({
    label: `${s.name}→${r.name}`, sender: s, receiver: r, times: watches.get(r).track(`peer:${ids.get(s)}`),
  })));
  const pageDirections = [[0, 1], [1, 0]].map(([s, r]) => ({ label: `c${s + 1}→c${r + 1}`, s, r }));

  const linkBytes = async () => Object.fromEntries(await Promise.all(names.map(async (n) => [n, (await hosts[n].counters()).txBytes])));
  const rows = [];
  const kbps = (bytes, ms) => (bytes * 8 / ms).toFixed(0);
  const mean = (xs) => (xs.length ? xs.reduce((a, b) => a + b, 0) / xs.length : NaN);
  const fmt = (s, g) => [s.fps.toFixed(1), `${(s.lowShare * 100).toFixed(0)} %`, String(s.freezes), `${s.freezes ? s.longestWaitMs : 0} ms`,
    ...(g.p50 >= 0 ? [`${g.p50.toFixed(0)} ms`, `${g.p95.toFixed(0)} ms`] : ['?', '?']),
    g.pictures ? `${(g.readShare * 100).toFixed(1)} %` : '?'];

  for (const c of CONDITIONS) {
    let directions = programDirections([p1, p2]);
    if (c.three) {
      const since = Date.now();
      await p3.enter(ROOM);
      ids.set(p3, await p3.userId());
      await room.waitJoined(ROOM, ids.get(p3), since);
      await Promise.all([p1, p2].map((p) => p.waitPatternAt(`peer:${ids.get(p3)}`, 60000)));
      directions = programDirections([p1, p2, p3]);
      // Apart, so that no picture lies over another's stamp, whichever the room puts on top.
      await p1.must('set_arrange_mode', { mode: 'host' });
      const spots = new Map([[p1, { x: 0, y: 0 }], [p2, { x: 0.5, y: 0 }], [p3, { x: 0.25, y: 0.5 }]]);
      const nameOn = (p, owner, layers) => (p === owner
        ? layers.find((l) => !/^(peer|item|image):/.test(l.name))?.name : `peer:${ids.get(owner)}`);
      const hostLayers = (await p1.state()).layers;
      for (const [owner, at] of spots) {
        const idx = hostLayers.findIndex((l) => l.name === nameOn(p1, owner, hostLayers));
        if (idx >= 0) await p1.must('set_layer_rect', { idx, ...at, w: 0.5, h: 0.5 });
      }
      await waitFor('the three pictures apart on every canvas', async () => {
        for (const p of [p2, p3]) {
          const layers = (await p.state()).layers;
          for (const [owner, at] of spots) {
            const l = layers.find((x) => x.name === nameOn(p, owner, layers));
            if (!l || Math.abs(l.rect.x - at.x) > 1e-4 || Math.abs(l.rect.y - at.y) > 1e-4) return false;
          }
        }
        return true;
      }, { timeout: 10000 });
      await sleep(SETTLE_MS);
    }
    const linked = c.three ? [hosts.p1, hosts.p2, hosts.p3] : [hosts.p1, hosts.c1];
    if (c.link) await Promise.all(linked.map((h) => h.shape(c.link, c.side ?? 'both')));
    if (!c.outageMs && !c.side) await sleep(SETTLE_MS);
    const t0 = Date.now();
    const bytes0 = await linkBytes();
    const page0 = c.three ? null : await Promise.all(pages.map((p) => p.evaluate(() => window.videoStats())));
    let back = 0;
    if (c.outageMs) {
      await Promise.all(linked.map((h) => h.cut()));
      await sleep(c.outageMs);
      await Promise.all(linked.map((h) => h.restore()));
      back = Date.now();
      if (process.env.MIRUN_KEEP_WORK) console.log(`outage: cut at ${new Date(back - c.outageMs).toISOString()}, restored at ${new Date(back).toISOString()}`);
    }
    await sleep(Math.max(0, t0 + SECONDS * 1000 - Date.now()));
    const t1 = Date.now();
    const bytes1 = await linkBytes();
    const page1 = c.three ? null : await Promise.all(pages.map((p) => p.evaluate(() => window.videoStats())));
    const shownByPage = c.three ? null : await Promise.all(pages.map((p) => p.evaluate(() => window.shown)));
    const agesByPage = c.three ? null : await Promise.all(pages.map((p) => p.evaluate(() => window.ages)));
    const load = loadavg()[0].toFixed(1);
    const note = (times) => {
      if (c.outageMs) {
        const first = times.find((t) => t > back);
        return `back ${first === undefined ? 'never' : `${Math.round(first - back)} ms`} after`;
      }
      if (c.side) return `${pictureSummary(times, t0 + 5000, t1).fps.toFixed(1)}/s after 5 s`;
      return '';
    };
    // A layer mostly covered by others leaves few pixels to see its pictures change by.
    const watched = (d) => `on ${watches.get(d.receiver).ownPixelCount(`peer:${ids.get(d.sender)}`)} px`;
    const ownAges = (p) => {
      const g = ageSummary(watches.get(p).ages('Avatar'), t0, t1);
      // Its own pictures shown a second: what sampling the source at the output rate keeps.
      const shown = pictureSummary(watches.get(p).track('Avatar'), t0, t1).fps.toFixed(1);
      return g.p50 >= 0 ? `own ${g.p50.toFixed(0)}/${g.p95.toFixed(0)} ms ${shown}/s` : 'own ?';
    };
    for (const d of directions) {
      const s = pictureSummary(d.times, t0, t1);
      const sent = videoStats(d.sender, ids.get(d.receiver)).filter((l) => l.t >= t0 && l.t <= t1);
      const recv = videoStats(d.receiver, ids.get(d.sender));
      const rtx = statsGrowth(videoStats(d.sender, ids.get(d.receiver)), 'rtx_sent', t0, t1);
      const kf = statsGrowth(recv, 'pli_sent', t0, t1);
      const host = d.sender.name;
      const g = ageSummary(watches.get(d.receiver).ages(`peer:${ids.get(d.sender)}`), t0, t1);
      rows.push([c.name, load, d.label, 'program', ...fmt(s, g), String(rtx ?? '?'), String(kf ?? '?'),
        sent.length ? mean(sent.map((l) => l.sent_kbps)).toFixed(0) : '?', kbps(bytes1[host] - bytes0[host], t1 - t0), [note(d.times), watched(d), ownAges(d.receiver)].filter(Boolean).join(', ')]);
    }
    if (!c.three) {
      for (const d of pageDirections) {
        const times = shownByPage[d.r];
        const s = pictureSummary(times, t0, t1);
        const o0 = page0[d.s].out ?? {}, o1 = page1[d.s].out ?? {}, i0 = page0[d.r].in ?? {}, i1 = page1[d.r].in ?? {};
        const grew = (a, b, k) => (b[k] ?? 0) - (a[k] ?? 0);
        const host = `c${d.s + 1}`;
        rows.push([c.name, load, d.label, 'chromium', ...fmt(s, ageSummary(agesByPage[d.r], t0, t1)), String(grew(o0, o1, 'retransmittedPacketsSent')),
          String(grew(i0, i1, 'pliCount') + grew(i0, i1, 'firCount')),
          `${kbps(grew(o0, o1, 'bytesSent'), page1[d.s].at - page0[d.s].at)} (${o1.frameWidth}x${o1.frameHeight} ${o1.qualityLimitationReason})`,
          kbps(bytes1[host] - bytes0[host], t1 - t0), note(times)]);
      }
    }
    if (c.link) await Promise.all(linked.map((h) => h.clear()));
    console.log(`${c.name}: done (load ${load})`);
  }
  for (const w of watches.values()) w.stop();

  const head = ['condition', 'load', 'direction', 'side', 'shown/s', '<20/s', 'freezes', 'longest', 'g2g p50', 'g2g p95', 'read', 'rtx sent', 'kf req', 'sent kbit/s', 'link kbit/s', ''];
  const widths = head.map((h, i) => Math.max(h.length, ...rows.map((r) => r[i].length)));
  const line = (r) => r.map((v, i) => v.padEnd(widths[i])).join('  ').trimEnd();
  console.log(`\n${cpus().length} cores; ${SECONDS} s per condition on the same connections; freezes: waits over 250 ms; ` +
    'g2g: glass to glass, stamp to the receiving program\'s preview frame or the page\'s expected display; read: the new pictures whose stamp was read; ' +
    'own: the receiving program\'s own picture on its preview, p50/p95 and shown a second; ' +
    'rtx sent: retransmitted packets; kf req: the receiver\'s keyframe requests; sent: the sender\'s own report (Chromium: its video payload and size); ' +
    'link: what the sender\'s host put on its link, all told');
  console.log(line(head));
  for (const r of rows) console.log(line(r));
}, { deadlineMs: (120 + CONDITIONS.length * (SECONDS + 20)) * 1000 });
