// One arrangement on every canvas: three programs in a room, the host arranging through its page
// (rectangles, looks, lock, templates, reset, global shape and border), a non-host refused, a
// fourth program taking the arrangement from the host's snapshot, the compose lock freezing edits
// and cropping what each sender publishes, the host role handed over, a member sending nonsense,
// and the remembered places coming back when the host enters the room again.
import { Program, notYet, runChecks, sleep, waitFor } from './room_harness.mjs';

const ROOM = 'LAY234';
const SYNC_MS = 2000;  // what every canvas must show within, after the host's command
const NOT_EDITABLE = 'いまはレイアウトを編集できません';  // a refused move's answer

const peerKey = (id) => `peer:${id}`;
const near = (a, b) => Math.abs(a - b) <= 1e-6 * Math.max(1, Math.abs(b));
const sameRect = (r, t) => near(r.x, t.x) && near(r.y, t.y) && near(r.w, t.w) && near(r.h, t.h);

// The layer of `id` on `p`, with its index in the list (what the layer commands take).
async function layerOf(p, id) {
  const layers = (await p.state()).layers ?? [];
  const idx = layers.findIndex((l) => l.name === peerKey(id));
  return idx < 0 ? null : { ...layers[idx], idx };
}

// What the room shares of a layer.
const shared = (l) => ({ rect: l.rect, mask: l.mask, border_width: l.border_width, border_rgb: l.border_rgb,
  locked: l.locked, avatar_scale: l.avatar_scale });
const sameShared = (a, b) => sameRect(a.rect, b.rect) && a.mask === b.mask && near(a.border_width, b.border_width)
  && JSON.stringify(a.border_rgb) === JSON.stringify(b.border_rgb) && a.locked === b.locked
  && near(a.avatar_scale, b.avatar_scale);

await runChecks('shared layout', async (room, check) => {
  await room.startService();
  // No alpha packing: a packed sender cannot crop its source.
  const env = { MIRUN_ALPHA_PACK: '0' };
  const [a, b, c, d] = await Promise.all(['alice', 'bob', 'carol', 'dave'].map((n) => room.startProgram(n, env)));
  const ids = new Map();
  const idOf = (p) => ids.get(p);

  await a.enter(ROOM);
  ids.set(a, await a.userId());
  await room.waitJoined(ROOM, idOf(a));
  await waitFor('alice hosts the empty room', async () => (await a.state()).host_id === idOf(a));
  for (const p of [b, c]) {
    await p.enter(ROOM);
    ids.set(p, await p.userId());
  }
  const trio = [a, b, c];
  for (const p of trio) for (const q of trio) if (p !== q) await p.waitPeerLayer(idOf(q), 40000);
  await a.must('set_arrange_mode', { mode: 'host' });
  await waitFor('every program in host arrange mode',
    async () => (await Promise.all(trio.map((p) => p.state()))).every((s) => s.arrange_mode === 'host'));

  // Every layer the host shows looks the same on every other program that shows it.
  const inStep = async (what, host, members, pred = () => true, timeout = SYNC_MS, compared = () => true) => {
    const started = Date.now();
    try {
      await waitFor(what, async () => {
        const hostLayers = (await host.state()).layers
          .filter((l) => l.name.startsWith('peer:') && compared(l));
        if (!hostLayers.every(pred)) return false;
        for (const p of members) {
          if (p === host) continue;
          const layers = (await p.state()).layers;
          for (const hl of hostLayers) {
            if (hl.name === peerKey(idOf(p))) continue;  // a program shows no layer of its own
            const l = layers.find((x) => x.name === hl.name);
            if (!l || !sameShared(shared(l), shared(hl)))
              return notYet({ [p.name]: hl.name, host: shared(hl), seen: l && shared(l) });
          }
        }
        return true;
      }, { timeout, interval: 100 });
      return check(what, true);
    } catch (e) {
      return check(what, false, `${e.message} (${Date.now() - started} ms)`);
    }
  };

  // The host arranges one layer by hand.
  let lb = await layerOf(a, idOf(b));
  await a.must('set_layer_rect', { idx: lb.idx, x: 0.05, y: 0.1, w: 0.3, h: 0.35 });
  await inStep('the host\'s rectangle on every canvas', a, trio, (l) => l.name !== lb.name || sameRect(l.rect, { x: 0.05, y: 0.1, w: 0.3, h: 0.35 }));
  await a.must('set_layer_mask', { idx: lb.idx, shape: 'circle' });
  await a.must('set_layer_border', { idx: lb.idx, color: '#ff2040', width: 6 });
  await inStep('the host\'s style on every canvas', a, trio, (l) => l.name !== lb.name || (l.mask === 'circle' && l.border_width === 6));
  await a.must('set_layer_locked', { idx: lb.idx, locked: true });
  await inStep('the host\'s lock on every canvas', a, trio, (l) => l.name !== lb.name || l.locked);
  await a.must('set_layer_locked', { idx: lb.idx, locked: false });

  // Layouts of every layer at once.
  await a.must('apply_template', { name: 'selfH' });
  await inStep('a template on every canvas', a, trio);
  const templated = await layerOf(a, idOf(b));
  await a.must('reset_layout');
  await inStep('the reset on every canvas', a, trio, (l) => l.name !== templated.name || !sameRect(l.rect, templated.rect));
  await a.must('set_global_shape', { shape: 'square' });
  await inStep('the global shape on every canvas', a, trio, (l) => l.mask === 'square');
  await a.must('set_global_border', { width: 8 });
  await inStep('the global border on every canvas', a, trio, (l) => l.border_width === 8);

  // A participant who is not the host changes nothing, by command or by message.
  const before = await layerOf(a, idOf(c));
  const lc = await layerOf(b, idOf(c));
  const refused = await b.invoke('set_layer_rect', { idx: lc.idx, x: 0.6, y: 0.6, w: 0.2, h: 0.2 });
  check('a non-host move is answered with the refusal', refused.err === NOT_EDITABLE, JSON.stringify(refused));
  const raw = await room.rawMember(ROOM, 'deadbeef');
  raw.send({ type: 'op', action: 'resize', target: idOf(c), x: 0.7, y: 0.7, w: 0.1, h: 0.1 });
  await sleep(1500);
  check('a non-host edit changes nothing here', sameRect((await layerOf(b, idOf(c))).rect, lc.rect));
  check('a non-host edit changes nothing at the host', sameRect((await layerOf(a, idOf(c))).rect, before.rect));
  await inStep('still one arrangement', a, trio);

  // A fourth program gets the arrangement from the host's snapshot, z-order included.
  await d.enter(ROOM);
  ids.set(d, await d.userId());
  const all = [a, b, c, d];
  for (const q of trio) await d.waitPeerLayer(idOf(q), 40000);
  await inStep('the newcomer shows the host\'s arrangement', a, all, () => true, 15000);
  const order = async (p) => (await p.state()).layers.map((l) => l.name);
  const lbNow = await layerOf(a, idOf(b));
  const front = lbNow.idx === 0 ? 1 : -1;  // bring bob's layer one step towards the other end
  await a.must('move_layer', { idx: lbNow.idx, delta: front });
  const hostOrder = (await order(a)).filter((n) => n !== peerKey(idOf(d)));
  await waitFor('the host\'s order on the newcomer', async () => {
    const o = (await order(d)).filter((n) => hostOrder.includes(n));
    return JSON.stringify(o) === JSON.stringify(hostOrder) ? o : notYet({ d: o, host: hostOrder });
  }, { timeout: SYNC_MS }).then(() => check('z-order reaches the newcomer', true), (e) => check('z-order reaches the newcomer', false, e.message));

  // The compose lock: the host zooms into bob's picture, so everyone shows only its middle; under
  // the lock bob sends only that part, and everyone places it where it belongs.
  lb = await layerOf(a, idOf(b));
  await a.must('set_layer_avatar_transform', { idx: lb.idx, scale: 2, offsetX: 0, offsetY: 0 });
  await inStep('the zoom on every canvas', a, all, (l) => l.name !== lb.name || l.avatar_scale === 2);
  await sleep(3000);  // one display-size round
  await a.must('toggle_compose_lock', { locked: true });
  await waitFor('every program locked', async () => (await Promise.all(all.map((p) => p.state()))).every((s) => s.compose_locked));
  const crops = [];
  for (const p of [a, c, d]) {
    const l = await waitFor(`${p.name}: bob's picture cropped`, async () => {
      const x = await layerOf(p, idOf(b));
      return x && x.src_w > 0 && x.src_w < 640 && x.src_rect[2] < 0.9 ? x : null;
    }, { timeout: 20000 });
    crops.push(l.src_rect);
    // The stream is the crop's part of bob's 640 x 360 picture, in even pixels.
    check(`${p.name} gets bob's crop: ${l.src_w}x${l.src_h} at ${l.src_rect.map((v) => v.toFixed(3))}`,
      Math.abs(l.src_w - l.src_rect[2] * 640) <= 2 && Math.abs(l.src_h - l.src_rect[3] * 360) <= 2);
  }
  check('everyone places the same crop', crops.every((r) => JSON.stringify(r) === JSON.stringify(crops[0])));
  const frozen = await layerOf(a, idOf(c));
  const locked = await a.invoke('set_layer_rect', { idx: frozen.idx, x: 0.01, y: 0.01, w: 0.2, h: 0.2 });
  check('a move under the lock is answered with the refusal', locked.err === NOT_EDITABLE, JSON.stringify(locked));
  await sleep(1000);
  check('the lock freezes the host\'s edits', sameRect((await layerOf(a, idOf(c))).rect, frozen.rect));
  check('the lock freezes them everywhere', sameRect((await layerOf(d, idOf(c))).rect, frozen.rect));
  await a.must('toggle_compose_lock', { locked: false });
  for (const p of [a, c, d]) {
    await waitFor(`${p.name}: bob's whole picture again`, async () => {
      const x = await layerOf(p, idOf(b));
      return x.src_w === 640 && x.src_h === 360 && x.src_rect[2] === 1 ? x : null;
    }, { timeout: 20000 }).then(() => check(`${p.name} gets bob's whole picture after unlock`, true),
      (e) => check(`${p.name} gets bob's whole picture after unlock`, false, e.message));
  }

  // The host hands over its role and can no longer arrange.
  await a.must('transfer_host', { target: idOf(b) });
  await waitFor('everyone knows bob hosts', async () => (await Promise.all(all.map((p) => p.state()))).every((s) => s.host_id === idOf(b)));
  check('the role moved', true);
  const kept = await layerOf(a, idOf(c));
  const former = await a.invoke('set_layer_rect', { idx: kept.idx, x: 0.02, y: 0.02, w: 0.2, h: 0.2 });
  check('the old host\'s move is answered with the refusal', former.err === NOT_EDITABLE, JSON.stringify(former));
  await sleep(1000);
  check('the old host no longer arranges', sameRect((await layerOf(d, idOf(c))).rect, kept.rect));
  const byNewHost = await layerOf(b, idOf(c));
  await b.must('set_layer_rect', { idx: byNewHost.idx, x: 0.4, y: 0.3, w: 0.25, h: 0.3 });
  // Alice publishes the synthetic picture, not a layer of her own, so no host ever placed hers:
  // each canvas keeps the place it gave her layer on arrival.
  const newRect = { x: 0.4, y: 0.3, w: 0.25, h: 0.3 };
  await inStep('the new host arranges', b, all, (l) => l.name !== byNewHost.name || sameRect(l.rect, newRect),
    SYNC_MS, (l) => l.name !== peerKey(idOf(a)));

  // A member sending nonsense: every program stays up and later edits still apply.
  await b.must('set_arrange_mode', { mode: 'self' });
  await waitFor('self arrange mode everywhere', async () => (await Promise.all(all.map((p) => p.state()))).every((s) => s.arrange_mode === 'self'));
  for (const r of [{ x: 0.1, y: 0.1, w: 0, h: 0.2 }, { x: -2, y: 0.1, w: 0.3, h: 0.3 }, { x: 0.1, y: 1e30, w: 1e30, h: 1e30 }])
    raw.send({ type: 'op', action: 'resize', target: idOf(c), ...r });
  raw.ws.send(`{"type":"op","action":"resize","target":"${idOf(c)}","x":1e400,"y":0,"w":0.2,"h":0.2}`);
  raw.send({ type: 'op', action: 'style', target: idOf(c), props: { bgColor: `#${'a'.repeat(2 << 20)}`, borderWidth: 1e30 } });
  raw.send({ type: 'layout', positions: [{ id: idOf(c), x: NaN, y: 0, w: -1, h: 1e30 }] });
  await sleep(1500);
  const frames = await Promise.all(all.map(async (p) => (await p.openPreview()).frames));
  await sleep(1500);
  for (const [i, p] of all.entries()) {
    const s = await p.state();
    check(`${p.name} stays up`, !p.proc.exited && Array.isArray(s.layers));
    check(`${p.name} still composes`, (await p.openPreview()).frames > frames[i]);
  }
  const fine = await layerOf(d, idOf(c));
  await d.must('set_layer_rect', { idx: fine.idx, x: 0.5, y: 0.5, w: 0.3, h: 0.3 });
  for (const p of [a, b]) {
    await waitFor(`${p.name}: a valid edit after the nonsense`, async () => sameRect((await layerOf(p, idOf(c))).rect, { x: 0.5, y: 0.5, w: 0.3, h: 0.3 }),
      { timeout: SYNC_MS }).then(() => check(`${p.name} applies a valid edit after the nonsense`, true),
      (e) => check(`${p.name} applies a valid edit after the nonsense`, false, e.message));
  }

  // Everyone leaves; the host comes back first and the others find their remembered places.
  const remembered = await layerOf(b, idOf(c));
  await b.must('set_arrange_mode', { mode: 'host' });
  await sleep(500);
  raw.ws.close();
  for (const p of all) await p.must('leave_room');
  for (const p of all) await p.waitLobby();
  await b.enter(ROOM);
  await waitFor('bob hosts the room again', async () => (await b.state()).host_id === idOf(b));
  await c.enter(ROOM);
  await d.enter(ROOM);
  const back = await waitFor('carol back in her place on bob', async () => {
    const l = await layerOf(b, idOf(c));
    return l && sameRect(l.rect, remembered.rect) ? l : (l ? notYet({ rect: l.rect }) : null);
  }, { timeout: 40000 }).then((l) => check('the host puts a returning member back where it was', true) && l,
    (e) => check('the host puts a returning member back where it was', false, `${e.message} want ${JSON.stringify(remembered.rect)}`));
  if (back) {
    await waitFor('carol back in her place on dave', async () => {
      const l = await layerOf(d, idOf(c));
      return l && sameRect(l.rect, remembered.rect);
    }, { timeout: 40000 }).then(() => check('the others see the remembered place too', true),
      (e) => check('the others see the remembered place too', false, e.message));
  }
}, { deadlineMs: 280000 });
