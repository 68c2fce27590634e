// The personal arrangement (mode B) with real programs in one room: the host arranges for itself
// (templates, moves, looks, a lock, the z-order and a personal preset) while nobody else's canvas
// moves; a newcomer gets a personal slot on the host and the shared arrangement from the host's
// snapshot; leaving gives the shared arrangement back exactly. Then a member goes personal while
// the host keeps arranging for the room, and finds every shared change on its return.
import { notYet, runChecks, sleep, waitFor } from './room_harness.mjs';

const ROOM = 'MODEB2';
const SYNC_MS = 2000;  // what every canvas must show within, after the host's command

const near = (a, b) => Math.abs(a - b) <= 1e-5;
const sameRect = (r, t) => near(r.x, t.x) && near(r.y, t.y) && near(r.w, t.w) && near(r.h, t.h);

// Everything of a layer that an arrangement sets: its look (place and lock included) and whether it
// is shown. What arrives with the stream (sizes, crops, speaking) is left out.
const LOOK = ['rect', 'mask', 'border_radius', 'chroma', 'threshold', 'chroma_rgb', 'bg_rgba', 'bg_rgba2', 'grad_dir',
  'trim', 'avatar_scale', 'avatar_offset', 'border_rgb', 'border_width', 'bounce_on_speak', 'speak_shift', 'locked',
  'visible'];
const look = (l) => Object.fromEntries([['name', l.name], ...LOOK.map((k) => [k, l[k]])]);
// A canvas as its looks in drawing order, for byte-for-byte comparison; `only` limits it to names.
const canvas = (state, only) => JSON.stringify(state.layers.filter((l) => !only || only.includes(l.name)).map(look));

// Where a layer stands on a canvas, in drawing order.
const places = (st) => JSON.stringify(st.layers.map((l) => [l.name, l.rect, l.locked, l.border_width]));

// What the room shares of a layer.
const shared = (l) => ({ rect: l.rect, mask: l.mask, border_width: l.border_width, border_rgb: l.border_rgb,
  locked: l.locked, avatar_scale: l.avatar_scale });
const sameShared = (a, b) => sameRect(a.rect, b.rect) && a.mask === b.mask && near(a.border_width, b.border_width)
  && JSON.stringify(a.border_rgb) === JSON.stringify(b.border_rgb) && a.locked === b.locked
  && near(a.avatar_scale, b.avatar_scale);

// The personal templates' slots on the 1280 x 720 canvas with the default size 0.18 and gap 0.03.
const W = 1280, H = 720, S = 0.18, G = 0.03;
const circleSlot = (i) => {
  const p = S * H / W, gap = G * H / W;
  return { x: 50 / W + i * (p + gap), y: 50 / H, w: p, h: S };
};
const selfHSlot = (i) => ({ x: G * H / W + i * (S * H / W + G * H / W), y: G, w: S * H / W, h: S });

await runChecks('personal arrangement in a room', async (room, check) => {
  await room.startService();
  const [a, b, c, d] = await Promise.all(['alice', 'bob', 'carol', 'dave'].map((n) => room.startProgram(n)));
  const ids = new Map();
  const key = (p) => `peer:${ids.get(p)}`;
  const layerOf = async (p, of) => {
    const layers = (await p.state()).layers;
    const idx = layers.findIndex((l) => l.name === key(of));
    return idx < 0 ? null : { ...layers[idx], idx };
  };
  const must = async (what, promise) => promise.then(() => check(what, true), (e) => check(what, false, e.message));

  await a.enter(ROOM);
  ids.set(a, await a.userId());
  await room.waitJoined(ROOM, ids.get(a));
  await waitFor('alice hosts the empty room', async () => (await a.state()).host_id === ids.get(a));
  for (const p of [b, c]) {
    await p.enter(ROOM);
    ids.set(p, await p.userId());
  }
  const trio = [a, b, c];
  for (const p of trio) for (const q of trio) if (p !== q) await p.waitPeerLayer(ids.get(q), 40000);
  await a.must('set_arrange_mode', { mode: 'host' });
  await waitFor('every program in host arrange mode',
    async () => (await Promise.all(trio.map((p) => p.state()))).every((s) => s.arrange_mode === 'host'));

  // The shared arrangement, on every canvas, by the host.
  let lb = await layerOf(a, b);
  await a.must('set_layer_rect', { idx: lb.idx, x: 0.05, y: 0.1, w: 0.3, h: 0.35 });
  await a.must('set_layer_mask', { idx: lb.idx, shape: 'circle' });
  await a.must('set_layer_border', { idx: lb.idx, color: '#ff2040', width: 6 });
  let lc = await layerOf(a, c);
  await a.must('set_layer_rect', { idx: lc.idx, x: 0.55, y: 0.4, w: 0.4, h: 0.45 });
  await a.must('set_layer_locked', { idx: lc.idx, locked: true });
  const sharedLook = { [key(b)]: { x: 0.05, y: 0.1, w: 0.3, h: 0.35 }, [key(c)]: { x: 0.55, y: 0.4, w: 0.4, h: 0.45 } };
  await must('the shared arrangement on every canvas', waitFor('the host\'s rectangles everywhere', async () => {
    for (const [p, of] of [[b, c], [c, b]]) {
      const l = await layerOf(p, of);
      if (!l || !sameRect(l.rect, sharedLook[key(of)])) return null;
    }
    return (await layerOf(b, c)).locked && (await layerOf(c, b)).mask === 'circle';
  }, { timeout: SYNC_MS * 2 }));
  const hostA = await a.state();
  const shownBy = { b: canvas(await b.state()), c: canvas(await c.state()) };

  // The others' canvases are watched for as long as the host is in mode B.
  const changes = [];
  let watching = true;
  const watcher = (async () => {
    const only = { b: [key(a), key(c)], c: [key(a), key(b)] };
    while (watching) {
      for (const [name, p] of [['b', b], ['c', c]]) {
        const now = canvas(await p.state(), only[name]);
        const was = JSON.stringify(JSON.parse(shownBy[name]).filter((l) => only[name].includes(l.name)));
        if (now !== was && changes.length < 5) changes.push(`${p.name}: ${now}`);
      }
      await sleep(150);
    }
  })();

  // Mode B on the host: the first entry lays every layer out by the personal template "selfH".
  await a.must('set_mode', { modeB: true });
  let s = await a.state();
  check('the host is in mode B', s.mode_b === true && s.app_template === 'selfH', JSON.stringify([s.mode_b, s.app_template]));
  check('the first entry puts the layers into selfH slots',
    s.layers.every((l, i) => sameRect(l.rect, selfHSlot(i)) && l.visible), JSON.stringify(s.layers.map((l) => l.rect)));

  // Arranging for oneself: a template, a move, looks, a lock and the z-order.
  await a.must('apply_template', { name: 'circle' });
  s = await a.state();
  check('the circle template on the host', s.app_template === 'circle'
    && s.layers.every((l, i) => sameRect(l.rect, circleSlot(i)) && l.mask === 'circle'), JSON.stringify(s.layers.map((l) => l.rect)));
  lc = await layerOf(a, c);
  check('the personal template ignores the shared lock', lc.locked === true);
  await a.must('set_layer_locked', { idx: lc.idx, locked: false });
  await a.must('set_layer_rect', { idx: lc.idx, x: 0.6, y: 0.6, w: 0.3, h: 0.3 });
  lb = await layerOf(a, b);
  await a.must('set_layer_border', { idx: lb.idx, color: '#2040ff', width: 10 });
  await a.must('set_layer_locked', { idx: lb.idx, locked: true });
  await a.must('move_layer', { idx: lb.idx, delta: lb.idx === 0 ? 1 : -1 });
  await a.must('set_global_border', { width: 12 });
  s = await a.state();
  check('the host\'s own edits show on its canvas', sameRect((await layerOf(a, c)).rect, { x: 0.6, y: 0.6, w: 0.3, h: 0.3 })
    && s.layers.every((l) => l.border_width === 12) && (await layerOf(a, b)).locked);

  // A personal preset: stored, overwritten by another template, applied back.
  await a.must('save_b_preset', { name: 'solo', image: null });
  const stored = await a.state();
  check('the preset is listed', JSON.stringify(await a.must('list_b_presets')) === '["solo"]');
  await a.must('apply_template', { name: 'selfV' });
  check('another template moves the layers', places(await a.state()) !== places(stored));
  await a.must('apply_b_preset', { name: 'solo' });
  s = await a.state();
  check('the preset brings the stored places, order and template back',
    places(s) === places(stored) && s.app_template === 'circle', `${places(s)} want ${places(stored)}`);
  const missing = await a.invoke('apply_b_preset', { name: 'Solo' });
  check('a name of another case is another preset', missing.err === 'プリセット「Solo」が見つかりません', JSON.stringify(missing));

  // A newcomer while the host is in mode B: a personal slot on the host and nowhere else; the
  // newcomer gets the shared arrangement from the host.
  const beforeNewcomer = await a.state();
  await d.enter(ROOM);
  ids.set(d, await d.userId());
  for (const p of trio) await p.waitPeerLayer(ids.get(d), 40000);
  for (const q of trio) await d.waitPeerLayer(ids.get(q), 40000);
  s = await a.state();
  const ld = s.layers.find((l) => l.name === key(d));
  check('the newcomer takes the next circle slot on the host', sameRect(ld.rect, circleSlot(2)) && ld.mask === 'circle',
    JSON.stringify(ld.rect));
  check('nobody else moves on the host', places({ layers: s.layers.filter((l) => l.name !== key(d)) }) === places(beforeNewcomer),
    places(s));
  await must('the newcomer shows the shared arrangement, not the host\'s personal one', waitFor('dave\'s layers', async () => {
    const [db, dc] = [await layerOf(d, b), await layerOf(d, c)];
    const [hb, hc] = [hostA.layers.find((l) => l.name === key(b)), hostA.layers.find((l) => l.name === key(c))];
    return db && dc && sameShared(shared(db), shared(hb)) && sameShared(shared(dc), shared(hc))
      ? true : notYet({ b: db && shared(db), c: dc && shared(dc) });
  }, { timeout: 15000 }));

  await sleep(SYNC_MS);
  watching = false;
  await watcher;
  check('no personal edit reaches another canvas', changes.length === 0, changes.join('\n'));

  // Leaving mode B gives the shared arrangement back byte for byte, z-order included.
  await a.must('set_mode', { modeB: false });
  s = await a.state();
  const known = [key(b), key(c)];
  check('leaving gives the shared looks, places, locks and order back', canvas(s, known) === canvas(hostA, known),
    `${canvas(s, known)}\nwant ${canvas(hostA, known)}`);
  const back = s.layers.find((l) => l.name === key(d));
  check('the newcomer has the default look and is shown', back.visible && back.mask === 'none' && back.border_width === 3
    && !back.locked, JSON.stringify(look(back)));

  // A member in mode B while the host arranges for the room.
  const quartet = [a, b, c, d];
  await b.must('set_mode', { modeB: true });
  const personal = await b.state();
  check('the member lays out its own canvas although the host arranges', personal.mode_b
    && personal.layers.every((l, i) => sameRect(l.rect, selfHSlot(i))), JSON.stringify(personal.layers.map((l) => l.rect)));
  lc = await layerOf(a, c);
  await a.must('set_layer_locked', { idx: lc.idx, locked: false });
  await a.must('set_layer_rect', { idx: lc.idx, x: 0.2, y: 0.5, w: 0.25, h: 0.3 });
  await a.must('set_layer_mask', { idx: lc.idx, shape: 'square' });
  let la = await layerOf(a, d);
  await a.must('set_layer_rect', { idx: la.idx, x: 0.7, y: 0.05, w: 0.28, h: 0.3 });
  await a.must('set_layer_locked', { idx: la.idx, locked: true });
  await a.must('move_layer', { idx: la.idx, delta: la.idx === 0 ? 1 : -1 });
  const hostNow = await a.state();
  const order = (st, names) => st.layers.map((l) => l.name).filter((n) => names.includes(n));
  // Every layer both show has the host's shared look, and they stand in the host's order.
  const inStep = (p) => waitFor(`${p.name} in step with the host`, async () => {
    const st = await p.state();
    const names = st.layers.map((l) => l.name).filter((n) => hostNow.layers.some((h) => h.name === n));
    for (const n of names) {
      const [hl, l] = [hostNow.layers.find((x) => x.name === n), st.layers.find((x) => x.name === n)];
      if (!sameShared(shared(l), shared(hl))) return null;
    }
    const now = order(st, names);
    return JSON.stringify(now) === JSON.stringify(order(hostNow, names)) || notYet({ order: now });
  }, { timeout: SYNC_MS * 2 });
  await must('the host\'s changes reach the members in mode A', Promise.all([inStep(c), inStep(d)]));
  // Received looks and locks reach every canvas; places and order stay personal.
  await sleep(500);
  const kept = await b.state();
  const spots = (st) => JSON.stringify(st.layers.map((l) => [l.name, l.rect]));
  check('the member in mode B keeps its own places and order', spots(kept) === spots(personal),
    `${spots(kept)} want ${spots(personal)}`);

  await b.must('set_mode', { modeB: false });
  await must('back in mode A, the member shows every shared change', inStep(b));
  s = await b.state();
  check('every layer is shown again', s.layers.every((l) => l.visible));
  check('everyone stays up', quartet.every((p) => !p.proc.exited));
}, { deadlineMs: 240000 });
