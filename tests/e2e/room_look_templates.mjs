// The side panel's templates and newcomers in a room of real programs driven from the host's page:
// a newcomer before any arranging gets a place of its own rather than the one every newcomer gets;
// 16:9 after the square template takes the square's close-up away and its tiles lie side by side;
// the square template remembers the framing "up".
import { Program, runChecks, waitFor } from './room_harness.mjs';

const ROOM = 'TPL234';
const overlap = (a, b) => {
  const w = Math.min(a.x + a.w, b.x + b.w) - Math.max(a.x, b.x);
  const h = Math.min(a.y + a.h, b.y + b.h) - Math.max(a.y, b.y);
  return w > 1e-4 && h > 1e-4 ? w * h : 0;
};
const people = (s) => (s.layers ?? []).filter((l) => l.name.startsWith('peer:') || l.kind === 'camera' || l.name === 'camera');
const overlapping = (ls) => {
  const out = [];
  for (let i = 0; i < ls.length; i++) for (let j = i + 1; j < ls.length; j++) if (overlap(ls[i].rect, ls[j].rect) > 0) out.push(`${ls[i].name}/${ls[j].name}`);
  return out;
};

await runChecks('look templates', async (room, check) => {
  await room.startService();
  const [a, b, c] = await room.startPrograms('alice', 'bob', 'carol');
  await a.enterByPage(ROOM);
  await waitFor('alice hosts', async () => (await a.state()).is_host);
  await b.enter(ROOM);
  await c.enter(ROOM);
  const [idB, idC] = [await b.userId(), await c.userId()];
  await a.waitPeerLayer(idB, 40000);
  await a.waitPeerLayer(idC, 40000);
  const newcomers = Program.peerLayers(await a.state());
  check('newcomers do not pile up before the host arranges', overlapping(newcomers).length === 0,
    JSON.stringify(newcomers.map((l) => [l.name, l.rect])));

  await a.page.click('.tpl-btn[data-tpl="square"]');
  await waitFor('the square close-up', async () => Program.peerLayers(await a.state()).every((l) => l.mask === 'square'), { timeout: 20000 });
  await waitFor('the framing remembered', () => a.page.evaluate(() => localStorage.getItem('mirun-autofit-shot') === 'up'), { timeout: 10000 })
    .then(() => check('the square template remembers the framing "up"', true), (e) => check('the square template remembers the framing "up"', false, e.message));
  // The close-up the square's framing gives a real avatar (the test pattern has no head to frame).
  const squared = await a.state();
  for (const [idx, l] of squared.layers.entries()) {
    if (l.name.startsWith('peer:')) await a.must('set_layer_avatar_transform', { idx, scale: 3.3, offsetX: 0, offsetY: 0.4 });
  }
  await a.page.click('.tpl-btn[data-tpl="rect169"]');
  // The template's shape and its framing reach the layers as separate steps: wait for both.
  const closeUpGone = (s) => people(s).every((l) => Math.abs(l.avatar_scale - 1) < 1e-6);
  const after = await waitFor('16:9 on every tile, its close-up gone', async () => {
    const s = await a.state();
    const ls = Program.peerLayers(s);
    return ls.length === 2 && ls.every((l) => l.mask === 'rect169') && closeUpGone(s) ? s : null;
  }, { timeout: 20000 }).catch(() => a.state());
  const tiles = people(after);
  check('16:9 after square: no close-up left', tiles.every((l) => Math.abs(l.avatar_scale - 1) < 1e-6), JSON.stringify(tiles.map((l) => l.avatar_scale)));
  check('16:9 after square: no tiles overlap', overlapping(tiles).length === 0, overlapping(tiles).join());
}, { deadlineMs: 150000 });
