// Room-item frames: reading every frame of an animated picture with its duration, keeping at most
// 64 of them, and the shrinker that re-encodes an animated picture beyond the limits as an animated
// PNG small enough for the room. The pure parts also run in the shrinker's worker.

const ITEM_MAX_FRAMES = 64;
const ITEM_URL_MAX = 700000;
const PNG_PREFIX = 'data:image/png;base64,';
const SHRINK_MIN_SIDE = 128;

// Frame durations in ms: rounded, at least 20, 100 when the file gives none.
function frameDurationMs(us) {
  if (!(us > 0)) return 100;
  return Math.max(20, Math.round(us / 1000));
}

// Which of n frames are kept and how long each lasts: the k-th kept frame is floor(k * n / m), and
// every dropped frame's time goes to the kept frame before it, so the total stays the file's.
function pickFrames(durations) {
  const n = durations.length;
  const m = Math.min(n, ITEM_MAX_FRAMES);
  const kept = [];
  for (let k = 0; k < m; k++) kept.push(Math.floor((k * n) / m));
  return kept.map((i, k) => {
    const end = k + 1 < m ? kept[k + 1] : n;
    let ms = 0;
    for (let j = i; j < end; j++) ms += durations[j];
    return { index: i, durMs: ms };
  });
}

function fitLongSide(w, h, side) {
  const s = Math.min(1, side / Math.max(w, h));
  return { w: Math.max(1, Math.round(w * s)), h: Math.max(1, Math.round(h * s)) };
}

// Area-weighted box filter; colours are weighted by alpha so transparent pixels lend no colour.
function boxScale(src, sw, sh, dw, dh) {
  const out = new Uint8ClampedArray(dw * dh * 4);
  const fx = sw / dw;
  const fy = sh / dh;
  for (let y = 0; y < dh; y++) {
    const y0 = y * fy;
    const y1 = y0 + fy;
    for (let x = 0; x < dw; x++) {
      const x0 = x * fx;
      const x1 = x0 + fx;
      let r = 0, g = 0, b = 0, a = 0, area = 0;
      for (let sy = Math.floor(y0); sy < Math.min(sh, Math.ceil(y1)); sy++) {
        const wy = Math.min(y1, sy + 1) - Math.max(y0, sy);
        for (let sx = Math.floor(x0); sx < Math.min(sw, Math.ceil(x1)); sx++) {
          const wgt = wy * (Math.min(x1, sx + 1) - Math.max(x0, sx));
          const p = (sy * sw + sx) * 4;
          const wa = wgt * src[p + 3];
          r += src[p] * wa; g += src[p + 1] * wa; b += src[p + 2] * wa;
          a += wa;
          area += wgt;
        }
      }
      const q = (y * dw + x) * 4;
      if (a > 0) { out[q] = r / a; out[q + 1] = g / a; out[q + 2] = b / a; }
      out[q + 3] = area > 0 ? a / area : 0;
    }
  }
  return out;
}

function bytesToBase64(bytes) {
  let s = '';
  for (let i = 0; i < bytes.length; i += 32768) s += String.fromCharCode.apply(null, bytes.subarray(i, i + 32768));
  return btoa(s);
}

// The side ladder. `frames`: [{data, w, h}] at a long side of at most 512; `encode(bufs, w, h, dels)`
// gives the PNG bytes. Answers {dataUrl} or {reason: 'size'}, with the tries made.
function shrinkLadder(frames, durations, encode) {
  const target = Math.floor((ITEM_URL_MAX - PNG_PREFIX.length) / 4) * 3;
  const long = Math.max(frames[0].w, frames[0].h);
  const dels = durations.map((d) => Math.min(65535, d));
  const tries = [];
  let side = Math.min(256, long);
  for (let step = 0; ; step++) {
    const t0 = Date.now();
    const { w, h } = fitLongSide(frames[0].w, frames[0].h, side);
    const bufs = frames.map((f) => boxScale(f.data, f.w, f.h, w, h).buffer);
    const png = new Uint8Array(encode(bufs, w, h, dels));
    tries.push({ side, bytes: png.length, ms: Date.now() - t0 });
    if (png.length <= target) return { dataUrl: PNG_PREFIX + bytesToBase64(png), tries };
    if (side <= SHRINK_MIN_SIDE) return { reason: 'size', tries };
    let next = step === 0 && side === long ? 0.85 * side : side * Math.pow(target / png.length, 1 / 1.25) * 0.97;
    next = Math.floor(next / 8) * 8;
    side = Math.max(SHRINK_MIN_SIDE, Math.min(side - 8, next));
  }
}

function upngEncode(bufs, w, h, dels) {
  return UPNG.encode(bufs, w, h, 256, dels);
}

// ---- page side (not in the worker) ----

// The kept frames as RGBA at a long side of at most `side`, with their merged durations. Frames are
// decoded one at a time and dropped at once, so a long animation never sits in memory whole.
// Without the system's decoder for the type the picture is one frame of 1000 ms.
async function itemFrames(bytes, type, side) {
  if (typeof ImageDecoder === 'undefined' || !(await ImageDecoder.isTypeSupported(type))) {
    const img = await decodePicture(`data:${type};base64,${bytesToBase64(bytes)}`);
    const { w, h } = fitLongSide(img.naturalWidth, img.naturalHeight, side);
    return [{ ...drawPixels(img, w, h), durMs: 1000 }];
  }
  const decoder = new ImageDecoder({ data: bytes, type });
  try {
    await decoder.tracks.ready;
    await decoder.completed;
    const n = decoder.tracks.selectedTrack.frameCount;
    const picked = pickFrames(new Array(n).fill(0));
    const keptAt = new Map(picked.map((p, k) => [p.index, k]));
    const out = [];
    const durations = [];
    for (let i = 0; i < n; i++) {
      const f = (await decoder.decode({ frameIndex: i })).image;
      try {
        durations.push(frameDurationMs(f.duration));
        if (keptAt.has(i)) {
          const { w, h } = fitLongSide(f.displayWidth, f.displayHeight, side);
          out.push(drawPixels(f, w, h));
        }
      } finally {
        f.close();
      }
    }
    return pickFrames(durations).map((p, k) => ({ ...out[k], durMs: p.durMs }));
  } finally {
    decoder.close();
  }
}

let shrinkEncoderLoad = null;
function loadShrinkEncoder() {
  const load = (src) => new Promise((resolve, reject) => {
    const el = document.createElement('script');
    el.src = src;
    el.onload = resolve;
    el.onerror = () => reject(new Error(`cannot load ${src}`));
    document.head.appendChild(el);
  });
  shrinkEncoderLoad ??= load('vendor/upng/pako.min.js').then(() => load('vendor/upng/UPNG.js'))
    .catch((e) => { shrinkEncoderLoad = null; throw e; });
  return shrinkEncoderLoad;
}

function shrinkInWorker(frames, durations) {
  return new Promise((resolve, reject) => {
    let worker;
    try { worker = new Worker('roomitem-shrink-worker.js'); } catch (e) { reject(e); return; }
    worker.onmessage = (ev) => { worker.terminate(); resolve(ev.data); };
    worker.onerror = (ev) => { ev.preventDefault?.(); worker.terminate(); reject(new Error(ev.message || 'worker failed')); };
    const copy = frames.map((f) => ({ data: f.data, w: f.w, h: f.h }));
    worker.postMessage({ frames: copy, durations }, copy.map((f) => f.data.buffer));
  });
}

let lastShrinkReport = null;

// An animated picture beyond the limits as an animated PNG data URL, or {reason}.
async function shrinkRoomItem(bytes, type) {
  const t0 = Date.now();
  let frames;
  try {
    frames = await itemFrames(bytes, type, 512);
  } catch (e) {
    console.warn('roomitem shrink: decode', e);
    return { reason: 'decode' };
  }
  const durations = frames.map((f) => f.durMs);
  const report = { type, bytes: bytes.length, frames: frames.length };
  let out;
  try {
    out = await shrinkInWorker(frames.map((f) => ({ ...f, data: f.data.slice() })), durations);
    report.where = 'worker';
  } catch (e) {
    console.warn('roomitem shrink: worker failed, shrinking on the page', e);
    try {
      await loadShrinkEncoder();
    } catch (err) {
      console.warn('roomitem shrink: no encoder', err);
      return { reason: 'size' };
    }
    out = shrinkLadder(frames, durations, upngEncode);
    report.where = 'page';
  }
  report.tries = out.tries;
  report.ms = Date.now() - t0;
  lastShrinkReport = report;
  console.info('roomitem shrink', JSON.stringify(report));
  return out.dataUrl ? { dataUrl: out.dataUrl } : { reason: out.reason };
}
