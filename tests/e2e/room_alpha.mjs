// Transparency between the two compositing paths: alice composes on the CPU (the default on a
// software renderer), bob on the GPU. Each shows a half-transparent picture as its only layer and
// sends its real composite; each announces it can unpack, so each sends packed, and each stage
// shows the other's picture blended half over its own: its own layer covers the canvas, under the
// peer's layer.
import { regionStats, runChecks, waitFor } from './room_harness.mjs';

const ROOM = 'ALF234';

// Base64 of w x h RGBA pixels of one colour.
const solid = (w, h, rgba) => Buffer.from(new Uint8Array(w * h * 4).map((_, i) => rgba[i % 4])).toString('base64');

await runChecks('transparency between the paths', async (room, check) => {
  await room.startService();
  const own = { MIRUN_DEBUG_SOURCE: 'off' };
  const [a, b] = await Promise.all([
    room.startProgram('alice', own),
    room.startProgram('bob', { ...own, MIRUN_GPU_SOFTWARE: '1' }),
  ]);
  // Half-transparent red on alice, blue on bob; white canvases to blend over.
  for (const [p, rgba] of [[a, [255, 0, 0, 128]], [b, [0, 0, 255, 128]]]) {
    await p.must('add_image_layer', { rgbaB64: solid(64, 64, rgba), width: 64, height: 64 });
    await p.must('set_canvas_bg', { color: '#ffffff' });
  }
  await a.enter(ROOM);
  const idA = await a.userId();
  await b.enter(ROOM);
  const idB = await b.userId();

  for (const [p, from] of [[a, idB], [b, idA]]) {
    const card = await p.proc.waitLine(new RegExp(`namecard from=${from} .*alpha_pack=`), { timeout: 30000 });
    check(`${p.name} hears the other can unpack`, card.line.endsWith('alpha_pack=true'), card.line);
    const packed = await p.proc.waitLine(new RegExp(`alpha pack 受信: 切替 layer=peer:${from} pack=true`), { timeout: 30000 })
      .then(() => true, () => false);
    check(`${p.name} receives the other's picture packed`, packed);
  }

  // The middle of the peer's layer: its picture half over the own picture, itself half over white.
  const blended = async (p, from, want) => {
    const preview = await p.openPreview();
    let last = '';
    const seen = await waitFor(`${p.name}: the other's picture half over its own`, async () => {
      const l = ((await p.state()).layers ?? []).find((x) => x.name === `peer:${from}`);
      const f = preview.frame;
      if (!l || !f) return null;
      const { x, y, w, h } = l.rect;
      const s = regionStats(f, (x + w * 0.4) * f.w, (y + h * 0.4) * f.h, (x + w * 0.6) * f.w, (y + h * 0.6) * f.h);
      last = JSON.stringify(s.mean);
      return s.mean.every((v, i) => Math.abs(v - want[i]) <= 35) ? s : null;
    }, { timeout: 30000, interval: 250 }).then(() => true, () => false);
    check(`${p.name} shows the other's picture half over its own`, seen, `mean ${last}, want about ${JSON.stringify(want)}`);
  };
  // Alice's CPU canvas draws bob's layer smaller than his pictures, so its receiver makes them
  // smaller as it decodes them, and the blend above is seen in those.
  const smaller = await a.proc.waitLine(new RegExp(`表示サイズで変換 layer_name=peer:${idB} 1/[248] `), { timeout: 30000 })
    .then(() => true, () => false);
  check('alice makes the pictures no larger than she draws them', smaller);
  await blended(a, idB, [128, 64, 191]);
  await blended(b, idA, [191, 64, 128]);
});
