// What a program shows and says of its peers' video: the new pictures of a layer in its preview,
// and its periodic "video stats" lines (counts cumulative per connection).
import { lineTime } from './room_harness.mjs';

// The middle of a layer (clear of rounded corners and masks, across the moving source's block and
// grain) hashed; a frozen picture composes to the same pixels every time.
function regionHash(frame, rect) {
  const x0 = Math.round((rect.x + rect.w * 0.25) * frame.w), x1 = Math.round((rect.x + rect.w * 0.75) * frame.w);
  const y0 = Math.round((rect.y + rect.h * 0.1) * frame.h), y1 = Math.round((rect.y + rect.h * 0.9) * frame.h);
  let h = 0x811c9dc5;
  for (let y = Math.max(0, y0); y < Math.min(frame.h, y1); y++) {
    const row = y * frame.w * 4;
    for (let x = Math.max(0, x0); x < Math.min(frame.w, x1); x++) {
      const i = row + x * 4;
      h = Math.imul(h ^ (frame.rgba[i] | (frame.rgba[i + 1] << 8) | (frame.rgba[i + 2] << 16)), 0x01000193);
    }
  }
  return h;
}

// Times a program's preview showed a new picture in each watched layer: a frame whose layer
// middle differs from the frame before. The layers' places are read again every second.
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
        const h = regionHash(f, t.rect);
        if (h !== t.last) t.times.push(f.at);
        t.last = h;
      }
    };
    this.timer = setInterval(() => this.refresh().catch(() => {}), 1000);
  }

  async refresh() {
    const layers = (await this.program.state()).layers ?? [];
    for (const [name, t] of this.layers) t.rect = layers.find((l) => l.name === name)?.rect ?? null;
  }

  track(layerName) {
    if (!this.layers.has(layerName)) this.layers.set(layerName, { times: [], rect: null, last: null });
    this.refresh().catch(() => {});
    return this.layers.get(layerName).times;
  }

  stop() {
    clearInterval(this.timer);
    this.preview.onFrame = null;
  }
}

// The pictures shown between t0 and t1 (ms), from their times: how many a second, the share of
// whole seconds under `low` pictures, the freezes over `freezeMs` (count, longest) and the longest
// wait for a picture, counting the edges of the span.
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
  const freezes = gaps.slice(1, -1).filter((g) => g > freezeMs);
  return {
    pictures: inside.length,
    fps: inside.length / ((t1 - t0) / 1000),
    lowShare: perSecond.filter((n) => n < low).length / seconds,
    freezes: freezes.length,
    longestFreezeMs: Math.max(0, ...freezes),
    longestWaitMs: Math.max(...gaps),
  };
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
