// One canvas on every stage for pictures that are not 16:9, and the compose lock holding the
// arrangement everywhere: three programs publishing their own send composite (a square still
// avatar, a portrait one, and a third program that only watches). The host gives both pictures a
// rectangle; every stage shows each picture filling it as its owner's own layer does. Then, with
// the compose lock on, a template applied by the host leaves every canvas, the host's included, as
// it was.
import { notYet, runChecks, waitFor } from './room_harness.mjs';

const ROOM = 'SHL234';
const ORANGE = [230, 140, 20, 255];
const RED = [220, 40, 40, 255];
const isOrange = (r, g, b) => r > 180 && g > 95 && g < 185 && b < 80;
const isRed = (r, g, b) => r > 170 && g < 90 && b < 90;

const solid = (w, h, rgba) => Buffer.from(new Uint8Array(w * h * 4).map((_, i) => rgba[i % 4])).toString('base64');
const near = (a, b) => Math.abs(a - b) <= 1e-6 * Math.max(1, Math.abs(b));
const sameRect = (r, t) => near(r.x, t.x) && near(r.y, t.y) && near(r.w, t.w) && near(r.h, t.h);

// The bounding box, in preview pixels, of the pixels of one colour around a rectangle of the canvas.
function extent(frame, rect, isColour) {
  const pad = 0.03;
  const x0 = Math.max(0, Math.floor((rect.x - pad) * frame.w)), x1 = Math.min(frame.w, Math.ceil((rect.x + rect.w + pad) * frame.w));
  const y0 = Math.max(0, Math.floor((rect.y - pad) * frame.h)), y1 = Math.min(frame.h, Math.ceil((rect.y + rect.h + pad) * frame.h));
  let minX = Infinity, maxX = -1, minY = Infinity, maxY = -1;
  for (let y = y0; y < y1; y++) {
    for (let x = x0; x < x1; x++) {
      const i = (y * frame.w + x) * 4;
      if (!isColour(frame.rgba[i], frame.rgba[i + 1], frame.rgba[i + 2])) continue;
      if (x < minX) minX = x;
      if (x > maxX) maxX = x;
      if (y < minY) minY = y;
      if (y > maxY) maxY = y;
    }
  }
  return maxX < 0 ? { w: 0, h: 0 } : { x: minX, y: minY, w: maxX - minX + 1, h: maxY - minY + 1 };
}

await runChecks('shared layout of pictures and the compose lock', async (room, check) => {
  await room.startService();
  // Each program publishes what it composes itself, not the test pattern: its send composite.
  const env = { MIRUN_DEBUG_SOURCE: '' };
  const [a, b, c] = await Promise.all(['alice', 'bob', 'carol'].map((n) => room.startProgram(n, env)));
  const stages = [a, b, c];
  await a.must('set_image_source', { rgbaB64: solid(200, 200, ORANGE), width: 200, height: 200 });
  await b.must('set_image_source', { rgbaB64: solid(180, 320, RED), width: 180, height: 320 });

  await a.enter(ROOM);
  const ids = new Map([[a, await a.userId()]]);
  await waitFor('alice hosts', async () => (await a.state()).host_id === ids.get(a));
  for (const p of [b, c]) {
    await p.enter(ROOM);
    ids.set(p, await p.userId());
  }
  for (const owner of [a, b]) for (const p of stages) if (p !== owner) await p.waitPeerLayer(ids.get(owner), 60000);

  // A picture's layer on a stage: the owner's own layer there, its "peer:" layer elsewhere.
  const layerOn = async (p, owner) => {
    const layers = (await p.state()).layers ?? [];
    const name = p === owner ? 'avatar image' : `peer:${ids.get(owner)}`;
    const idx = layers.findIndex((l) => l.name === name);
    return idx < 0 ? null : { ...layers[idx], idx };
  };

  // Who lies over whom: the same on every stage before anyone moved a layer, or where the host's
  // rectangles overlap each audience sees another picture on top. Compared pairwise, since a stage
  // shows no picture of a program that publishes none.
  const stacking = async (p) => ((await p.state()).layers ?? [])
    .map((l) => (l.name === 'avatar image' ? ids.get(p) : l.name.startsWith('peer:') ? l.name.slice(5) : ''))
    .filter(Boolean);
  await waitFor('one stacking order on every stage', async () => {
    const orders = await Promise.all(stages.map(stacking));
    const agree = orders.every((o) => orders.every((q) => {
      const common = o.filter((id) => q.includes(id));
      return JSON.stringify(common) === JSON.stringify(q.filter((id) => o.includes(id)));
    }));
    const named = (o) => o.map((id) => stages.find((p) => ids.get(p) === id)?.name);
    return agree || notYet(Object.fromEntries(stages.map((p, i) => [p.name, named(orders[i])])));
  }, { timeout: 5000 }).then(() => check('one stacking order on every stage', true),
    (e) => check('one stacking order on every stage', false, e.message));

  // The host gives each picture a rectangle wider than it, so each is fitted by its height.
  const pictures = [
    { owner: a, what: 'the square picture', colour: isOrange, rect: { x: 0.05, y: 0.1, w: 0.3, h: 0.5 } },
    { owner: b, what: 'the portrait picture', colour: isRed, rect: { x: 0.55, y: 0.1, w: 0.3, h: 0.6 } },
  ];
  for (const pic of pictures) {
    const l = await layerOn(a, pic.owner);
    await a.must('set_layer_rect', { idx: l.idx, ...pic.rect });
  }
  for (const pic of pictures) {
    await waitFor(`${pic.what}'s rectangle on every stage`, async () => {
      for (const p of stages) {
        const l = await layerOn(p, pic.owner);
        if (!l || !sameRect(l.rect, pic.rect)) return null;
      }
      return true;
    }, { timeout: 20000 });
  }

  // Each picture fills its rectangle on every stage as on its owner's, within 3 %, in the pixels of
  // the preview (the canvas size on the GPU path, half of it on the CPU path).
  for (const p of stages) await p.openPreview();
  for (const pic of pictures) {
    let high = 0;
    const own = await waitFor(`${pic.what} on its owner's stage`, async () => {
      const f = (await pic.owner.openPreview()).frame;
      const e = f && extent(f, pic.rect, pic.colour);
      high = f ? f.h : 0;
      return e && e.w > 50 ? e : null;
    }, { timeout: 20000 });
    const wantH = pic.rect.h * high, wantW = Math.round(wantH * (pic.owner === a ? 1 : 9 / 16));
    check(`${pic.what} fills its rectangle's height on its owner's stage (${own.w}x${own.h}, about ${wantW} wide)`,
      Math.abs(own.h - wantH) <= 0.03 * wantH && Math.abs(own.w - wantW) <= 0.03 * wantW);
    for (const p of stages) {
      if (p === pic.owner) continue;
      let seen = null;
      const ok = await waitFor(`${pic.what} on ${p.name}'s stage as on its owner's`, async () => {
        const f = (await p.openPreview()).frame;
        seen = f && extent(f, pic.rect, pic.colour);
        return seen && Math.abs(seen.w - own.w) <= 0.03 * own.w && Math.abs(seen.h - own.h) <= 0.03 * own.h;
      }, { timeout: 20000 }).then(() => true, () => false);
      check(`${pic.what} on ${p.name}'s stage fills the rectangle as on its owner's (${JSON.stringify(seen)} vs ${own.w}x${own.h})`, ok);
    }
  }

  // The compose lock on: a template by the host moves nothing, on its own canvas or anyone's.
  await a.must('toggle_compose_lock', { locked: true });
  await waitFor('every stage locked', async () => (await Promise.all(stages.map((p) => p.state()))).every((s) => s.compose_locked));
  const looks = async (p) => ((await p.state()).layers ?? [])
    .filter((l) => l.name === 'avatar image' || l.name.startsWith('peer:'))
    .map((l) => ({ name: l.name, rect: l.rect, mask: l.mask }));
  const before = await Promise.all(stages.map(looks));
  await a.must('apply_template', { name: 'circle' });
  // The border goes out after the template on the same way: once it shows everywhere, the
  // template's messages have arrived too.
  await a.must('set_global_border', { width: 9 });
  await waitFor('the border after the template on every stage', async () => {
    for (const p of stages) {
      const layers = ((await p.state()).layers ?? []).filter((l) => l.name === 'avatar image' || l.name.startsWith('peer:'));
      if (p !== c && !layers.some((l) => l.name === 'avatar image' && l.border_width === 9)) return false;
      if (!layers.filter((l) => l.name.startsWith('peer:')).every((l) => l.border_width === 9)) return false;
    }
    return true;
  }, { timeout: 20000 });
  const after = await Promise.all(stages.map(looks));
  for (const [i, p] of stages.entries()) {
    const moved = after[i].filter((l) => {
      const was = before[i].find((x) => x.name === l.name);
      return !was || !sameRect(was.rect, l.rect) || was.mask !== l.mask;
    });
    check(`under the compose lock the host's template leaves ${p.name}'s canvas as it was`, moved.length === 0,
      JSON.stringify({ before: before[i], after: after[i] }));
  }
  await a.must('toggle_compose_lock', { locked: false });
}, { deadlineMs: 150000 });
