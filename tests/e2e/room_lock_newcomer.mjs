// A newcomer who arrives while the host's compose lock is on keeps its place until the lock lifts,
// and is placed then, clear of those who came before and at one spot on every canvas, as a
// newcomer without the lock is. (The test pattern the programs send has no layer on its own canvas.)
import { Program, runChecks, waitFor } from './room_harness.mjs';

const ROOM = 'LCK234';
const near = (a, b) => Math.abs(a - b) <= 1e-4;
const sameRect = (r, t) => r && t && near(r.x, t.x) && near(r.y, t.y) && near(r.w, t.w) && near(r.h, t.h);

await runChecks('a newcomer under the compose lock', async (room, check) => {
  await room.startService();
  const [a, b, c] = await room.startPrograms('alice', 'bob', 'carol');
  await a.enter(ROOM);
  await waitFor('alice hosts', async () => (await a.state()).is_host);
  await b.enter(ROOM);
  const [idA, idB] = [await a.userId(), await b.userId()];
  await a.waitPeerLayer(idB, 40000);
  await b.waitPeerLayer(idA, 40000);

  await a.must('toggle_compose_lock', { locked: true });
  await waitFor('both locked', async () => (await Promise.all([a, b].map((p) => p.state()))).every((s) => s.compose_locked));
  await c.enter(ROOM);
  const idC = await c.userId();
  await a.waitPeerLayer(idC, 40000);
  await b.waitPeerLayer(idC, 40000);
  await waitFor('carol locked too', async () => (await c.state()).compose_locked, { timeout: 15000 });
  const rects = async () => {
    const [sa, sb] = await Promise.all([a, b].map((p) => p.state()));
    const of = (s) => Program.peerLayers(s).find((l) => l.name === `peer:${idC}`)?.rect;
    return { alice: of(sa), bob: of(sb) };
  };
  const under = await rects();

  await a.must('toggle_compose_lock', { locked: false });
  let seen;
  const placed = await waitFor('carol at one spot everywhere', async () => {
    seen = await rects();
    return sameRect(seen.alice, seen.bob) && !sameRect(seen.alice, under.alice);
  }, { timeout: 20000 }).then(() => true, () => false);
  check('once the lock lifts the newcomer is at one spot on every canvas', placed, JSON.stringify({ under, now: seen }));
  const others = Program.peerLayers(await a.state()).filter((l) => l.name !== `peer:${idC}`).map((l) => l.rect);
  const overlap = (r, o) => Math.max(0, Math.min(r.x + r.w, o.x + o.w) - Math.max(r.x, o.x)) *
    Math.max(0, Math.min(r.y + r.h, o.y + o.h) - Math.max(r.y, o.y));
  const worst = Math.max(...others.map((o) => overlap(seen.alice, o) / Math.min(seen.alice.w * seen.alice.h, o.w * o.h)));
  check('and not on top of those who came before', worst <= 0.6, `${worst}`);
});
