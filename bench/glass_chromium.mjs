// Glass to glass between two Chromium pages, the browser's side of the comparison that
// glass_bench.sh makes with BM_GlassToGlass720p30: one page draws a moving 1280 x 720 canvas at
// 30 fps, stamps each picture with the wall clock in blocks along its top, and sends the canvas
// stream over a peer connection; the other page reads the stamp off every picture its video shows
// (the moment its frame callback runs). Signalling is relayed through this script. Run inside a
// network namespace of its own (Chromium gathers no loopback candidates).
import { withChromium } from './headless_chromium.mjs';

const PICTURES = Number(process.env.GLASS_BENCH_PICTURES ?? 300);
// Pictures shown before the count starts: the encoder's rate control settles first.
const WARMUP = 30;
const percentile = (xs, p) => [...xs].sort((a, b) => a - b)[Math.min(xs.length - 1, Math.floor(xs.length * p))];

// Both pages share these: the stamp is 32 blocks of 40 x 40 pixels, tenths of a millisecond of
// the wall clock modulo 2^32, most significant bit first.
const STAMP = `
  const BLOCK = 40, BITS = 32;
  const wallTenths = () => Math.round((performance.timeOrigin + performance.now()) * 10) >>> 0;
`;

const SENDER = `${STAMP}
  window.startSending = async () => {
    const canvas = document.createElement('canvas');
    canvas.width = 1280; canvas.height = 720;
    const g = canvas.getContext('2d');
    const stream = canvas.captureStream(0);
    const track = stream.getVideoTracks()[0];
    let n = 0;
    const draw = () => {
      g.fillStyle = 'hsl(' + (n * 7 % 360) + ', 80%, 50%)';
      g.fillRect(0, 0, 1280, 720);
      g.fillStyle = '#fff';
      g.fillRect((n * 16) % 1280, 200, 160, 400);  // something that moves, as a picture does
      const t = wallTenths();
      for (let i = 0; i < BITS; i++) {
        g.fillStyle = (t >>> (BITS - 1 - i)) & 1 ? '#fff' : '#000';
        g.fillRect(i * BLOCK, 0, BLOCK, BLOCK);
      }
      track.requestFrame();
      n++;
    };
    draw();
    setInterval(draw, 1000 / 30);
    window.pc = new RTCPeerConnection();
    const tr = pc.addTransceiver(track, { direction: 'sendonly', streams: [stream] });
    const h264 = RTCRtpSender.getCapabilities('video').codecs.filter((c) => c.mimeType === 'video/H264');
    if (h264.length) tr.setCodecPreferences(h264);
    pc.onicecandidate = (e) => { if (e.candidate) window.relay({ candidate: e.candidate.toJSON() }); };
    await pc.setLocalDescription(await pc.createOffer());
    return { sdp: pc.localDescription.toJSON(), h264: h264.length > 0 };
  };
`;

const RECEIVER = `${STAMP}
  window.latencies = [];
  window.receive = async (offer) => {
    window.pc = new RTCPeerConnection();
    const video = document.createElement('video');
    video.muted = true; video.autoplay = true; video.playsInline = true;
    document.body.appendChild(video);
    const canvas = document.createElement('canvas');
    canvas.width = BITS * BLOCK; canvas.height = BLOCK;
    const g = canvas.getContext('2d', { willReadFrequently: true });
    pc.ontrack = (e) => {
      video.srcObject = e.streams[0] ?? new MediaStream([e.track]);
      const onFrame = () => {
        const now = wallTenths();
        g.drawImage(video, 0, 0, BITS * BLOCK, BLOCK, 0, 0, BITS * BLOCK, BLOCK);
        const px = g.getImageData(0, 0, BITS * BLOCK, BLOCK).data;
        let t = 0;
        for (let i = 0; i < BITS; i++) {
          const at = ((BLOCK >> 1) * BITS * BLOCK + i * BLOCK + (BLOCK >> 1)) * 4;
          t = ((t << 1) | (px[at + 1] > 128 ? 1 : 0)) >>> 0;
        }
        const ms = ((now - t) >>> 0) / 10;
        if (ms < 10000) window.latencies.push(ms);
        video.requestVideoFrameCallback(onFrame);
      };
      video.requestVideoFrameCallback(onFrame);
    };
    pc.onicecandidate = (e) => { if (e.candidate) window.relay({ candidate: e.candidate.toJSON() }); };
    await pc.setRemoteDescription(offer);
    await pc.setLocalDescription(await pc.createAnswer());
    return pc.localDescription.toJSON();
  };
`;

await withChromium('glass-bench', ['--autoplay-policy=no-user-gesture-required', '--disable-renderer-backgrounding',
  '--disable-background-timer-throttling', '--disable-backgrounding-occluded-windows'], async (context) => {
  const [sender, receiver] = [await context.newPage(), await context.newPage()];
  await sender.exposeFunction('relay', (m) => receiver.evaluate((c) => pc.addIceCandidate(c), m.candidate));
  await receiver.exposeFunction('relay', (m) => sender.evaluate((c) => pc.addIceCandidate(c), m.candidate));
  await sender.evaluate(SENDER);
  await receiver.evaluate(RECEIVER);
  const offer = await sender.evaluate(() => window.startSending());
  const answer = await receiver.evaluate((o) => window.receive(o), offer.sdp);
  await sender.evaluate((a) => pc.setRemoteDescription(a), answer);
  const deadline = Date.now() + 60000 + PICTURES * 100;
  let got = [];
  while (Date.now() < deadline) {
    got = await receiver.evaluate(() => window.latencies.length);
    if (got >= WARMUP + PICTURES) break;
    await new Promise((r) => setTimeout(r, 250));
  }
  const all = await receiver.evaluate(() => window.latencies);
  const ms = all.slice(WARMUP, WARMUP + PICTURES);
  if (ms.length < PICTURES / 2) throw new Error(`only ${all.length} pictures read`);
  console.log(`chromium glass to glass (${offer.h264 ? 'H.264' : 'the default codec'}, 720p30, ${ms.length} pictures): ` +
    `p50 ${percentile(ms, 0.5).toFixed(1)} ms, p95 ${percentile(ms, 0.95).toFixed(1)} ms`);
});
