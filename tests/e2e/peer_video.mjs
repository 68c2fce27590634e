// What a program shows and says of its peers' video: the new pictures of a layer in its preview,
// and its periodic "video stats" lines (counts cumulative per connection).
import { readFrameStamp, stampAge } from './picture_stamp.mjs';
import { lineTime } from './room_harness.mjs';

// The pixels of a layer that no other layer may cover (clear of its rounded corners too), as
// offsets into a preview frame of w x h; layer rects are fractions of the canvas.
function ownPixels(rect, others, w, h) {
  const inside = (r, x, y, m) => x >= r.x - m && x < r.x + r.w + m && y >= r.y - m && y < r.y + r.h + m;
  const out = [];
  for (let py = 0; py < h; py++) {
    for (let px = 0; px < w; px++) {
      const x = (px + 0.5) / w, y = (py + 0.5) / h;
      if (!inside({ x: rect.x + rect.w * 0.05, y: rect.y + rect.h * 0.05, w: rect.w * 0.9, h: rect.h * 0.9 }, x, y, 0)) continue;
      if (others.some((r) => inside(r, x, y, 0.01))) continue;
      out.push((py * w + px) * 4);
    }
  }
  return out;
}

// A frozen picture composes to the same pixels every time; the moving source changes some of
// them every picture (its block along the top, its grain along the bottom).
function pixelsHash(frame, offsets) {
  let h = 0x811c9dc5;
  for (const i of offsets) h = Math.imul(h ^ (frame.rgba[i] | (frame.rgba[i + 1] << 8) | (frame.rgba[i + 2] << 16)), 0x01000193);
  return h;
}

// Times a program's preview showed a new picture in each watched layer: a frame whose stamp, or
// without one whose part of the layer that no other layer overlaps, differs from the frame
// before. The layers' places are read again every second. A new picture that carries a
// wall-clock stamp (picture_stamp.mjs) also gives its age when shown: the preview frame's arrival
// here, which follows its composition by the preview's own way across (a frame carries no time of
// its own).
export class PictureWatch {
  static async start(program) {
    const watch = new PictureWatch(program, await program.openPreview());
    await watch.refresh();
    return watch;
  }

  constructor(program, preview) {
    this.program = program;
    this.preview = preview;
    this.layers = new Map();
    preview.onFrame = (f) => {
      for (const t of this.layers.values()) {
        if (!t.rect) continue;
        if (t.size !== `${f.w}x${f.h}`) {
          t.pixels = ownPixels(t.rect, t.others, f.w, f.h);
          t.size = `${f.w}x${f.h}`;
        }
        const h = pixelsHash(f, t.pixels);
        // A readable stamp tells a new picture by itself: the few pixels of a layer that others
        // mostly cover may stay the same from one picture to the next. The same stamp again is the
        // same picture, changed only where something lies over it.
        const stamp = readFrameStamp(f, t.rect);
        if (stamp !== null ? stamp !== t.lastStamp : h !== t.last) {
          t.times.push(f.at);
          t.ages.push({ at: f.at, ms: stamp === null ? null : stampAge(stamp, f.at) });
        }
        if (stamp !== null) t.lastStamp = stamp;
        t.last = h;
      }
    };
    this.timer = setInterval(() => this.refresh().catch(() => {}), 1000);
  }

  async refresh() {
    const layers = (await this.program.state()).layers ?? [];
    for (const [name, t] of this.layers) {
      const rect = layers.find((l) => l.name === name)?.rect ?? null;
      const others = layers.filter((l) => l.name !== name && l.rect).map((l) => l.rect);
      const place = JSON.stringify([rect, others]);
      if (place === t.place) continue;
      Object.assign(t, { rect, others, place, size: null });
    }
  }

  track(layerName) {
    if (!this.layers.has(layerName)) this.layers.set(layerName, { times: [], ages: [], rect: null, last: null, lastStamp: null });
    this.refresh().catch(() => {});
    return this.layers.get(layerName).times;
  }

  // The new pictures of a tracked layer with their stamps' ages when shown: {at, ms}, ms null where
  // the stamp could not be read.
  ages(layerName) {
    return this.layers.get(layerName)?.ages ?? [];
  }

  // How many of the layer's pixels no other layer overlaps, in the latest frame's size (0 while
  // unknown): the pixels watched.
  ownPixelCount(layerName) {
    return this.layers.get(layerName)?.pixels?.length ?? 0;
  }

  stop() {
    clearInterval(this.timer);
    this.preview.onFrame = null;
  }
}

// The pictures shown between t0 and t1 (ms), from their times: how many a second, the share of
// whole seconds under `low` pictures, and the waits for a picture longer than `freezeMs` (count,
// longest), a wait cut off by either edge of the span included.
export function pictureSummary(times, t0, t1, { low = 20, freezeMs = 250 } = {}) {
  const inside = times.filter((t) => t >= t0 && t <= t1);
  const seconds = Math.max(1, Math.floor((t1 - t0) / 1000));
  const perSecond = new Array(seconds).fill(0);
  for (const t of inside) {
    const s = Math.floor((t - t0) / 1000);
    if (s < seconds) perSecond[s]++;
  }
  const gaps = [];
  let prev = t0;
  for (const t of inside) { gaps.push(t - prev); prev = t; }
  gaps.push(t1 - prev);
  const freezes = gaps.filter((g) => g > freezeMs);
  return {
    pictures: inside.length,
    fps: inside.length / ((t1 - t0) / 1000),
    lowShare: perSecond.filter((n) => n < low).length / seconds,
    freezes: freezes.length,
    longestWaitMs: Math.round(Math.max(...gaps)),
  };
}

// The ages of the stamped pictures shown between t0 and t1 (ms), from a list of {at, ms}: the share
// whose stamp was read and the median and 95th percentile of the ages read (NaN without any).
export function ageSummary(ages, t0, t1) {
  const inside = ages.filter((a) => a.at >= t0 && a.at <= t1);
  const ms = inside.map((a) => a.ms).filter((v) => v !== null).sort((a, b) => a - b);
  const at = (p) => (ms.length ? ms[Math.min(ms.length - 1, Math.floor(ms.length * p))] : NaN);
  return { pictures: inside.length, readShare: inside.length ? ms.length / inside.length : NaN, p50: at(0.5), p95: at(0.95) };
}

const STATS = /video stats peer_id=(\S+) (.*)$/;

// The program's video stats lines for one peer since `since` (ms): the line's time and its fields
// as numbers.
export function videoStats(program, peer, since = 0) {
  const out = [];
  for (const l of program.proc.lines) {
    const m = STATS.exec(l.line);
    if (!m || m[1] !== peer) continue;
    const t = lineTime(l);
    if (t < since) continue;
    const fields = { t };
    for (const [, k, v] of m[2].matchAll(/(\w+)=(\S+)/g)) fields[k] = Number(v);
    out.push(fields);
  }
  return out;
}

// How a counter of the stats lines grew between the last line before t0 and the last line before
// t1; null without a line on either side.
export function statsGrowth(lines, field, t0, t1) {
  const before = lines.filter((l) => l.t <= t0).at(-1);
  const after = lines.filter((l) => l.t <= t1).at(-1);
  if (!before || !after || before === after) return null;
  return after[field] - before[field];
}
