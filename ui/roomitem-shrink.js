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

// Per destination index along one axis: the first source index, the number of source indices it
// covers and their covered lengths, plus the sum of those lengths.
function boxTaps(s, d) {
  const f = s / d;
  const first = new Int32Array(d);
  const count = new Int32Array(d);
  const span = new Float32Array(d);
  const wts = [];
  for (let x = 0; x < d; x++) {
    const x0 = x * f;
    const x1 = x0 + f;
    const a = Math.floor(x0);
    const b = Math.min(s, Math.ceil(x1));
    first[x] = a;
    count[x] = b - a;
    for (let i = a; i < b; i++) {
      const w = Math.min(x1, i + 1) - Math.max(x0, i);
      wts.push(w);
      span[x] += w;
    }
  }
  return { first, count, span, wts: Float32Array.from(wts) };
}

// Area-weighted box filter; colours are weighted by alpha so transparent pixels lend no colour.
// The weights are separable, so rows are reduced first into alpha-weighted sums, then columns.
// `scratch` (a Map) keeps the row sums between calls of the same shape.
function boxScale(src, sw, sh, dw, dh, scratch = new Map()) {
  const out = new Uint8ClampedArray(dw * dh * 4);
  const tx = boxTaps(sw, dw);
  const ty = boxTaps(sh, dh);
  const rowLen = dw * 4;
  const key = `${rowLen}x${sh}`;
  let rows = scratch.get(key);
  if (!rows) { rows = new Float32Array(rowLen * sh); scratch.set(key, rows); }
  const { first: fx, count: cx, wts: wx } = tx;
  for (let y = 0; y < sh; y++) {
    const row = y * sw * 4;
    let o = y * rowLen;
    let k = 0;
    for (let x = 0; x < dw; x++) {
      let r = 0, g = 0, b = 0, a = 0;
      for (let i = fx[x], e = i + cx[x]; i < e; i++, k++) {
        const p = row + i * 4;
        const wa = wx[k] * src[p + 3];
        r += wa * src[p]; g += wa * src[p + 1]; b += wa * src[p + 2];
        a += wa;
      }
      rows[o] = r; rows[o + 1] = g; rows[o + 2] = b; rows[o + 3] = a;
      o += 4;
    }
  }
  const acc = new Float32Array(rowLen);
  let k = 0;
  for (let y = 0; y < dh; y++) {
    acc.fill(0);
    for (let j = ty.first[y], e = j + ty.count[y]; j < e; j++, k++) {
      const wgt = ty.wts[k];
      const row = j * rowLen;
      for (let i = 0; i < rowLen; i++) acc[i] += wgt * rows[row + i];
    }
    const q0 = y * rowLen;
    for (let x = 0; x < dw; x++) {
      const i = x * 4;
      const a = acc[i + 3];
      const area = tx.span[x] * ty.span[y];
      if (a > 0) { out[q0 + i] = acc[i] / a; out[q0 + i + 1] = acc[i + 1] / a; out[q0 + i + 2] = acc[i + 2] / a; }
      out[q0 + i + 3] = area > 0 ? a / area : 0;
    }
  }
  return out;
}

// The browser's own encoder where it has one: the same text, several times faster.
function bytesToBase64(bytes) {
  if (typeof bytes.toBase64 === 'function') return bytes.toBase64();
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
  const scratch = new Map();
  let side = Math.min(256, long);
  for (let step = 0; ; step++) {
    const t0 = Date.now();
    const { w, h } = fitLongSide(frames[0].w, frames[0].h, side);
    const bufs = frames.map((f) => boxScale(f.data, f.w, f.h, w, h, scratch).buffer);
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

// A decoded frame as RGBA at a long side of at most `side`. The frame's own pixels are copied out
// and box-filtered, which costs far less than drawing it through a canvas; a frame whose pixels the
// browser can't hand over as RGBA is drawn instead. `scratch` (a Map) keeps buffers between frames.
async function framePixels(frame, side, scratch) {
  const { w, h } = fitLongSide(frame.displayWidth, frame.displayHeight, side);
  const { width: sw, height: sh } = frame.visibleRect;
  let src = scratch.get('copy');
  if (!src || src.length !== sw * sh * 4) { src = new Uint8ClampedArray(sw * sh * 4); scratch.set('copy', src); }
  try {
    await frame.copyTo(src, { format: 'RGBA' });
  } catch (_) {
    return drawFramePixels(frame, w, h);
  }
  return { data: boxScale(src, sw, sh, w, h, scratch), w, h };
}

function drawFramePixels(frame, w, h) {
  if (typeof drawPixels === 'function') return drawPixels(frame, w, h);
  const ctx = new OffscreenCanvas(w, h).getContext('2d', { willReadFrequently: true });
  ctx.drawImage(frame, 0, 0, w, h);
  return { data: ctx.getImageData(0, 0, w, h).data, w, h };
}

// The frame delays (ms) a GIF's blocks give, read without decoding any picture; null when the
// blocks don't parse. Handing a frame over from the decoder costs far more than decoding it, so
// with the delays known only the kept frames need to be handed over.
function gifDelaysMs(b) {
  const sig = String.fromCharCode(...b.subarray(0, 6));
  if (b.length < 13 || (sig !== 'GIF87a' && sig !== 'GIF89a')) return null;
  let p = 13;
  if (b[10] & 0x80) p += 3 * (2 << (b[10] & 7));
  const skipBlocks = () => {
    while (p < b.length) {
      const n = b[p++];
      if (n === 0) return true;
      p += n;
    }
    return false;
  };
  const delays = [];
  let delay = 0;
  while (p < b.length) {
    const t = b[p++];
    if (t === 0x3b) break;
    if (t === 0x21) {
      const label = b[p++];
      if (label === 0xf9 && b[p] >= 4 && p + 3 < b.length) delay = (b[p + 2] | (b[p + 3] << 8)) * 10;
      if (!skipBlocks()) return null;
    } else if (t === 0x2c) {
      if (p + 10 > b.length) return null;
      const flags = b[p + 8];
      p += 9;
      if (flags & 0x80) p += 3 * (2 << (flags & 7));
      p++;
      if (!skipBlocks()) return null;
      delays.push(delay);
      delay = 0;
    } else {
      return null;
    }
  }
  return delays;
}

// The picked frames alone, or null as soon as one's duration isn't the one expected.
async function pickedFrames(decoder, picked, durations, side) {
  const scratch = new Map();
  const out = [];
  for (const p of picked) {
    const f = (await decoder.decode({ frameIndex: p.index })).image;
    try {
      if (frameDurationMs(f.duration) !== durations[p.index]) return null;
      out.push({ ...(await framePixels(f, side, scratch)), durMs: p.durMs });
    } finally {
      f.close();
    }
  }
  return out;
}

// The kept frames as RGBA at a long side of at most `side`, with their merged durations. Frames are
// decoded one at a time and dropped at once, so a long animation never sits in memory whole.
// Without the system's decoder for the type the picture is one frame of 1000 ms.
async function itemFrames(bytes, type, side) {
  if (typeof ImageDecoder === 'undefined' || !(await ImageDecoder.isTypeSupported(type))) {
    const img = await decodePicture(`data:${type};base64,${bytesToBase64(bytes)}`);
    const { w, h } = fitLongSide(img.naturalWidth, img.naturalHeight, side);
    return [{ ...drawPixels(img, w, h), durMs: 1000 }];
  }
  const decoder = new ImageDecoder({ data: bytes, type, premultiplyAlpha: 'none' });
  try {
    await decoder.tracks.ready;
    await decoder.completed;
    const n = decoder.tracks.selectedTrack.frameCount;
    const delays = type === 'image/gif' ? gifDelaysMs(bytes) : null;
    if (delays?.length === n) {
      const durations = delays.map((ms) => frameDurationMs(ms * 1000));
      const frames = await pickedFrames(decoder, pickFrames(durations), durations, side);
      if (frames) return frames;
    }
    const picked = pickFrames(new Array(n).fill(0));
    const keptAt = new Map(picked.map((p, k) => [p.index, k]));
    const out = [];
    const durations = [];
    const scratch = new Map();
    for (let i = 0; i < n; i++) {
      const f = (await decoder.decode({ frameIndex: i })).image;
      try {
        durations.push(frameDurationMs(f.duration));
        if (keptAt.has(i)) out.push(await framePixels(f, side, scratch));
      } finally {
        f.close();
      }
    }
    return pickFrames(durations).map((p, k) => ({ ...out[k], durMs: p.durMs }));
  } finally {
    decoder.close();
  }
}

// ---- page side (not in the worker) ----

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

// The file goes to the worker, which decodes and shrinks it there: no frame crosses threads.
function shrinkInWorker(bytes, type) {
  return new Promise((resolve, reject) => {
    let worker;
    try { worker = new Worker('roomitem-shrink-worker.js'); } catch (e) { reject(e); return; }
    worker.onmessage = (ev) => {
      worker.terminate();
      if (ev.data?.failed) reject(new Error(ev.data.failed));
      else resolve(ev.data);
    };
    worker.onerror = (ev) => { ev.preventDefault?.(); worker.terminate(); reject(new Error(ev.message || 'worker failed')); };
    const copy = bytes.slice();
    worker.postMessage({ bytes: copy, type }, [copy.buffer]);
  });
}

// The page's own run of the worker's work, for when the worker fails.
async function shrinkOnPage(bytes, type) {
  let frames;
  try {
    frames = await itemFrames(bytes, type, 512);
  } catch (e) {
    console.warn('roomitem shrink: decode', e);
    return { reason: 'decode', tries: [], frames: 0 };
  }
  try {
    await loadShrinkEncoder();
  } catch (err) {
    console.warn('roomitem shrink: no encoder', err);
    return { reason: 'size', tries: [], frames: frames.length };
  }
  return { ...shrinkLadder(frames, frames.map((f) => f.durMs), upngEncode), frames: frames.length };
}

let lastShrinkReport = null;

// An animated picture beyond the limits as an animated PNG data URL, or {reason}.
async function shrinkRoomItem(bytes, type) {
  const t0 = Date.now();
  const report = { type, bytes: bytes.length };
  let out;
  try {
    out = await shrinkInWorker(bytes, type);
    report.where = 'worker';
  } catch (e) {
    console.warn('roomitem shrink: worker failed, shrinking on the page', e);
    out = await shrinkOnPage(bytes, type);
    report.where = 'page';
  }
  report.frames = out.frames;
  report.tries = out.tries;
  report.ms = Date.now() - t0;
  lastShrinkReport = report;
  console.info('roomitem shrink', JSON.stringify(report));
  return out.dataUrl ? { dataUrl: out.dataUrl } : { reason: out.reason };
}
