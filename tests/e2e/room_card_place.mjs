// A peer's name card stands at its picture: in a tall tile the 16:9 picture of the other program is
// fitted whole, with bands above and below, and the card sits above the picture's bottom edge, not
// the tile's, on the CPU path (alice) and on the GPU path (bob).
import { runChecks, waitFor } from './room_harness.mjs';

const ROOM = 'TAL234';
const CANVAS_H = 720;
const TALL = { x: 0.4, y: 0.05, w: 0.15, h: 0.9 };

// Rows of white card strokes within `from`..`to` canvas pixels above the given bottom edge, across
// the tile's width.
function whiteRows(frame, rect, bottom, from, to) {
  const s = frame.h / CANVAS_H;
  let rows = 0;
  for (let up = from * s; up < to * s; up++) {
    const y = Math.round(bottom * s - up);
    let n = 0;
    for (let x = Math.ceil(rect.x * frame.w); x < Math.floor((rect.x + rect.w) * frame.w); x++) {
      const i = (y * frame.w + x) * 4;
      if (Math.min(frame.rgba[i], frame.rgba[i + 1], frame.rgba[i + 2]) > 225) n++;
    }
    if (n >= 2) rows++;
  }
  return rows;
}

await runChecks('a card at its picture', async (room, check) => {
  await room.startService();
  const [a, b] = await Promise.all([room.startProgram('alice'), room.startProgram('bob', { MIRUN_GPU_SOFTWARE: '1' })]);
  await a.enter(ROOM, 'Alice');
  const idA = await a.userId();
  await room.waitJoined(ROOM, idA);
  await b.enter(ROOM, 'Bob');
  const idB = await b.userId();
  // Alice arranges the room; bob, a participant, places the tile in his personal arrangement.
  await waitFor('alice hosts', async () => (await a.state()).is_host);
  await b.must('set_mode', { modeB: true });
  for (const [p, id] of [[a, idB], [b, idA]]) {
    await p.waitPatternAt(`peer:${id}`, 40000);
    const idx = (await p.state()).layers.findIndex((l) => l.name === `peer:${id}`);
    await p.must('set_layer_rect', { idx, ...TALL });
    await p.must('set_layer_mask', { idx, shape: 'none' });  // a shaped tile is filled, not fitted
  }
  for (const [p, id] of [[a, idB], [b, idA]]) {
    const preview = await p.openPreview();
    let last = '';
    const placed = await waitFor(`${p.name}: the card above the picture's bottom`, async () => {
      const l = ((await p.state()).layers ?? []).find((x) => x.name === `peer:${id}`);
      const f = preview.frame;
      if (!l || !f || Math.abs(l.rect.h - TALL.h) > 1e-4 || l.mask !== 'none') return null;
      // The picture: the tile's width at 16:9, in the middle of the tile's height.
      const picH = (l.rect.w * 1280 * 9) / 16;
      const picBottom = (l.rect.y + l.rect.h / 2) * CANVAS_H + picH / 2;
      const tileBottom = (l.rect.y + l.rect.h) * CANVAS_H;
      const atPicture = whiteRows(f, l.rect, picBottom - 20, 0, 40);
      const atTile = whiteRows(f, l.rect, tileBottom - 20, 0, 40);
      last = `${atPicture} rows at the picture, ${atTile} at the tile's bottom`;
      return atPicture >= 6 && atTile === 0 ? last : null;
    }, { timeout: 20000, interval: 250 }).then(() => true, () => false);
    check(`${p.name}: the other's card stands at the picture`, placed, last);
  }
});
