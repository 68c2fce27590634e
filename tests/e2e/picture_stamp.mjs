// The wall-clock stamp of a moving test picture, as spout_probe's "move ... stamp" paints it and as
// a page paints its own canvas: the wall clock in milliseconds modulo 2^24 and a CRC-8 of it, 32
// bits most significant first, in two rows of 16 black (0) or white (1) cells under the top
// quarter where the white block bounces. Cells are large (1/18 of the width, 1/16 of the height)
// so they survive the sender's composition, H.264 and the receiver's scaling; a cell whose
// samples are not all clearly black or clearly white, or a CRC that does not match, makes the
// stamp unread, never misread. The functions are self-contained: pages take them as source.

export const STAMP_BITS = 24;

// Where cell k lies, as fractions of the picture: {x0, x1, y0, y1}.
export function stampCell(k) {
  const col = k % 16, row = (k - col) / 16;
  return { x0: (1 + col) / 18, x1: (2 + col) / 18, y0: 0.27 + row / 16, y1: 0.27 + (row + 1) / 16 };
}

export function stampCrc(v) {
  let crc = 0;
  for (const byte of [(v >>> 16) & 0xff, (v >>> 8) & 0xff, v & 0xff]) {
    crc ^= byte;
    for (let i = 0; i < 8; i++) crc = crc & 0x80 ? ((crc << 1) ^ 0x07) & 0xff : (crc << 1) & 0xff;
  }
  return crc;
}

// The 32 cells of a stamp, white true.
export function stampBits(ms) {
  const v = Math.floor(ms) % 2 ** 24;
  const word = v * 256 + stampCrc(v);
  return Array.from({ length: 32 }, (_, k) => Math.floor(word / 2 ** (31 - k)) % 2 === 1);
}

// Paints the stamp of `ms` on a 2D context of a w x h picture.
export function paintStamp(g, w, h, ms) {
  const bits = stampBits(ms);
  for (let k = 0; k < 32; k++) {
    const c = stampCell(k);
    const x0 = Math.floor(c.x0 * w), y0 = Math.floor(c.y0 * h);
    g.fillStyle = bits[k] ? '#fff' : '#000';
    g.fillRect(x0, y0, Math.floor(c.x1 * w) - x0, Math.floor(c.y1 * h) - y0);
  }
}

// The stamp (ms modulo 2^24) read through `luma(fx, fy)`, the luma (0..255) at a fraction of the
// picture (undefined outside what can be read); null when any cell is unclear or the CRC fails.
// Each cell is sampled at its centre and a quarter of the way to each side.
export function readStamp(luma) {
  let word = 0;
  for (let k = 0; k < 32; k++) {
    const c = stampCell(k);
    const cx = (c.x0 + c.x1) / 2, cy = (c.y0 + c.y1) / 2, dx = (c.x1 - c.x0) / 4, dy = (c.y1 - c.y0) / 4;
    let white = 0, black = 0;
    for (const [x, y] of [[cx, cy], [cx - dx, cy], [cx + dx, cy], [cx, cy - dy], [cx, cy + dy]]) {
      const l = luma(x, y);
      if (l === undefined) return null;
      if (l > 176) white++;
      else if (l < 80) black++;
    }
    if (white !== 5 && black !== 5) return null;
    word = word * 2 + (white === 5 ? 1 : 0);
  }
  const v = Math.floor(word / 256);
  return stampCrc(v) === word % 256 ? v : null;
}

// How long ago (ms) a stamp was painted, seen at `nowMs`; null when it would lie in the future or
// further back than a picture can take.
export function stampAge(stamp, nowMs) {
  const age = (Math.floor(nowMs) - stamp) % 2 ** 24;
  const ms = age < 0 ? age + 2 ** 24 : age;
  return ms < 10000 ? ms : null;
}

// Reads the stamp of an R, G, B, A frame {w, h, rgba} in the part `rect` (fractions of the frame)
// that shows the stamped picture.
export function readFrameStamp(frame, rect = { x: 0, y: 0, w: 1, h: 1 }) {
  return readStamp((fx, fy) => {
    const x = Math.floor((rect.x + fx * rect.w) * frame.w), y = Math.floor((rect.y + fy * rect.h) * frame.h);
    if (x < 0 || y < 0 || x >= frame.w || y >= frame.h) return undefined;
    const i = (y * frame.w + x) * 4;
    return (frame.rgba[i] * 77 + frame.rgba[i + 1] * 150 + frame.rgba[i + 2] * 29) >> 8;
  });
}

// The functions above as source, for a page: defines them in its global scope.
export const STAMP_SOURCE = [stampCell, stampCrc, stampBits, paintStamp, readStamp, stampAge, readFrameStamp]
  .map((f) => `window.${f.name} = ${f}`).join(';\n');
