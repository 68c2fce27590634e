// Two programs in a room: each draws the other's name card under the other's layer in its
// preview, the host's name-card style reaches the other program, and the host's room-wide photo
// is saved by both.
import { readdirSync } from 'node:fs';
import { join } from 'node:path';
import { notYet, runChecks, waitFor } from './room_harness.mjs';

const ROOM = 'CARD23';
const CANVAS_H = 720;

// Pixels of the lower part of a layer's name card (the box's bottom edge lies offset_y = 20 canvas
// pixels above the layer's bottom) that `match` picks out. The synthetic picture is one fully
// saturated hue, so grey and near-black pixels there can only be the card's strokes.
function cardPixels(frame, rect, match) {
  const s = frame.h / CANVAS_H;
  const cx = (rect.x + rect.w / 2) * frame.w;
  const bottom = (rect.y + rect.h) * frame.h - 20 * s;
  let n = 0;
  for (let y = Math.round(bottom - 24 * s); y < Math.round(bottom); y++) {
    for (let x = Math.round(cx - 60 * s); x < Math.round(cx + 60 * s); x++) {
      if (x < 0 || y < 0 || x >= frame.w || y >= frame.h) continue;
      const i = (y * frame.w + x) * 4;
      if (match(frame.rgba[i], frame.rgba[i + 1], frame.rgba[i + 2])) n++;
    }
  }
  return n;
}
const dark = (r, g, b) => Math.max(r, g, b) < 60;

// How far above the card box's bottom edge the card's white outer strokes reach, in canvas pixels,
// in the middle of the layer and inside it: a title line stands above the name. The card ends at
// the first rows without a stroke. (The picture's own colour changes; no part of it is white
// there.)
const white = (r, g, b) => Math.min(r, g, b) > 225;
function cardReach(frame, rect) {
  const s = frame.h / CANVAS_H;
  const cx = (rect.x + rect.w / 2) * frame.w;
  const bottom = (rect.y + rect.h) * frame.h - 20 * s;
  const top = rect.y * frame.h;
  const x0 = Math.max(Math.round(cx - 80 * s), Math.ceil(rect.x * frame.w));
  const x1 = Math.min(Math.round(cx + 80 * s), Math.floor((rect.x + rect.w) * frame.w));
  let reach = 0;
  for (let up = 0; up < 140 * s && up - reach < 8 * s && bottom - up > top; up++) {
    const y = Math.round(bottom - up);
    let n = 0;
    for (let x = x0; x < x1; x++) {
      if (x < 0 || y < 0 || x >= frame.w || y >= frame.h) continue;
      const i = (y * frame.w + x) * 4;
      if (white(frame.rgba[i], frame.rgba[i + 1], frame.rgba[i + 2])) n++;
    }
    if (n >= 2) reach = up;
  }
  return reach / s;
}

const grey = (r, g, b) => Math.max(r, g, b) - Math.min(r, g, b) < 24 && r > 100 && r < 156;

async function waitCard(program, peerId, match, what) {
  const preview = await program.openPreview();
  return waitFor(`${program.name}: ${what} under peer:${peerId}`, async () => {
    const layer = ((await program.state()).layers ?? []).find((l) => l.name === `peer:${peerId}`);
    if (!layer || !preview.frame) return null;
    const n = cardPixels(preview.frame, layer.rect, match);
    return n >= 15 ? n : notYet(`${n} pixels`);
  }, { timeout: 30000, interval: 250 });
}

const style = {
  timing: 'always', fontSize: 32, offsetY: 20, outerStroke: 8, innerStroke: 4, bold: true, titleBold: false,
  showTitle: true, nameColor: '#ffffff', outerColor: '#ffffff', innerColor: '#808080', nameBg: false,
  nameBgColor: '#000000', nameBgAlpha: 0.6, nameBgRadius: 4, nameBgPill: false, nameBgWidthPct: 100,
  fontFamily: 'Yu Gothic UI',
};

await runChecks('name cards and photos in a room of two', async (room, check) => {
  await room.startService();
  const shots = (name) => join(room.work, `${name}-photos`);
  const a = await room.startProgram('alice', { MIRUN_PHOTO_DIR: shots('alice') });
  const b = await room.startProgram('bob', { MIRUN_PHOTO_DIR: shots('bob') });
  check('alice enters with a title', !('err' in (await a.join(ROOM, 'アリス', { title: 'Streamer' }))));
  const idA = await a.userId();
  await room.waitJoined(ROOM, idA);
  await b.enter(ROOM, 'Bob');
  const idB = await b.userId();
  await a.waitPatternAt(`peer:${idB}`, 40000);
  await b.waitPatternAt(`peer:${idA}`, 40000);

  check('alice shows bob\'s card', (await waitCard(a, idB, dark, 'the dark inner stroke')) > 0);
  check('bob shows alice\'s card', (await waitCard(b, idA, dark, 'the dark inner stroke')) > 0);

  // Alice's title reaches bob's layer of her and its card, which stands a line taller than the
  // card of bob, who has none.
  const titled = await waitFor('bob\'s layer of alice has her title', async () => {
    const l = ((await b.state()).layers ?? []).find((x) => x.name === `peer:${idA}`);
    return l?.title === 'Streamer' ? l : null;
  }, { timeout: 15000 }).then(() => true, () => false);
  check('bob\'s layer of alice carries her title', titled);
  const reaches = async (p, id) => {
    const l = ((await p.state()).layers ?? []).find((x) => x.name === `peer:${id}`);
    const f = (await p.openPreview()).frame;
    return l && f ? cardReach(f, l.rect) : 0;
  };
  let reach = '';
  const taller = await waitFor('alice\'s card a line taller than bob\'s', async () => {
    const [withTitle, without] = [await reaches(b, idA), await reaches(a, idB)];
    reach = `reach ${withTitle} against ${without}`;
    return withTitle > without + 15;
  }, { timeout: 15000, interval: 250 }).then(() => true, () => false);
  check('alice\'s card on bob\'s stage has a title line above her name', taller, reach);

  await waitFor('alice is host', async () => (await a.state()).is_host);
  await a.must('set_namecard_style', style);
  const got = await waitFor('bob takes the host\'s style', async () => {
    const n = (await b.state()).namecard;
    return n && n.inner_color?.join() === '128,128,128' ? n : null;
  });
  check('bob\'s state has the host\'s style', got.inner_color.join() === '128,128,128', JSON.stringify(got));
  check('bob draws alice\'s card in the new colour', (await waitCard(b, idA, grey, 'the grey inner stroke')) > 0);

  const refused = await b.invoke('photo_start', { sec: 0, all: true });
  check('a room shot is the host\'s', refused.err === '全員に出力はホストのみ', JSON.stringify(refused));
  await a.must('photo_start', { sec: 1, all: true });
  for (const p of [a, b]) {
    const s = await waitFor(`${p.name} saves the room shot`, async () => {
      const st = await p.invoke('photo_status');
      return st.ok?.seq === 1 ? st.ok : null;
    }, { timeout: 20000 });
    const files = readdirSync(shots(p.name));
    check(`${p.name} saved one photo`, s.last_ok && files.length === 1 && files[0] === s.last_file,
      `${JSON.stringify(s)} ${files}`);
  }
});
