// A canvas of 3840 × 2160 with packing on: the send composite is twice the canvas's height, taller
// than any layer's picture, and it still reaches the other program, packed.
import { runChecks } from './room_harness.mjs';

const ROOM = 'BIG234';

// Base64 of w x h RGBA pixels of one colour.
const solid = (w, h, rgba) => Buffer.from(new Uint8Array(w * h * 4).map((_, i) => rgba[i % 4])).toString('base64');

await runChecks('a 3840 × 2160 canvas, packed', async (room, check) => {
  await room.startService();
  // Alice's own material is one opaque picture over the whole of her canvas.
  const own = { MIRUN_DEBUG_SOURCE: 'off' };
  const [a, b] = await Promise.all([
    room.startProgram('alice', { ...own, MIRUN_CANVAS: '3840x2160' }),
    room.startProgram('bob', own),
  ]);
  await a.must('add_image_layer', { rgbaB64: solid(64, 64, [240, 30, 30, 255]), width: 64, height: 64 });
  await a.must('set_layer_rect', { idx: 0, x: 0, y: 0, w: 1, h: 1 });
  await b.must('add_image_layer', { rgbaB64: solid(64, 64, [30, 30, 240, 255]), width: 64, height: 64 });
  await a.enter(ROOM);
  const idA = await a.userId();
  await room.waitJoined(ROOM, idA);
  await b.enter(ROOM);
  const idB = await b.userId();

  const source = await a.proc.waitLine(/publish local source 3840x4320 → encode 1280x1440@/, { timeout: 40000 })
    .then(() => true, () => false);
  check('alice sends her packed 3840 × 4320 composite', source, a.proc.findLine(/publish local source/)?.line);
  const packed = await b.proc.waitLine(new RegExp(`alpha pack 受信: 切替 layer=peer:${idA} pack=true`), { timeout: 40000 })
    .then(() => true, () => false);
  check('bob receives it packed', packed);
  await b.waitPatternAt(`peer:${idA}`, 40000);
  check("bob's stage shows alice's picture", true);
});
