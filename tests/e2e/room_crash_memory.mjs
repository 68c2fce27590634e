// The host's arrangement outlives the host program: arranged, then killed without a leave, started
// again on the same data folder and back in the room first, it puts the member where it stood.
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { hostAndGuest, runChecks, sleep, waitFor } from './room_harness.mjs';

const ROOM = 'CRSH52';
const PLACE = { x: 0.6, y: 0.55, w: 0.3, h: 0.35 };
const near = (a, b) => Math.abs(a - b) <= 1e-6 * Math.max(1, Math.abs(b));
const sameRect = (r, t) => near(r.x, t.x) && near(r.y, t.y) && near(r.w, t.w) && near(r.h, t.h);

async function layerOf(p, id) {
  const layers = (await p.state()).layers ?? [];
  const idx = layers.findIndex((l) => l.name === `peer:${id}`);
  return idx < 0 ? null : { ...layers[idx], idx };
}

await runChecks('layout memory after a crash', async (room, check) => {
  const { a, b, ida, idb } = await hostAndGuest(room, ROOM);
  await a.must('set_arrange_mode', { mode: 'host' });
  const lb = await layerOf(a, idb);
  await a.must('set_layer_rect', { idx: lb.idx, ...PLACE });
  await a.must('set_layer_mask', { idx: lb.idx, shape: 'circle' });

  // Written as it changes, a moment later, without anyone leaving.
  const file = join(a.dataDir, 'Mirun', `layout-${ROOM}.json`);
  const remembered = () => {
    try { return JSON.parse(readFileSync(file, 'utf8')).people?.[idb]; } catch { return null; }
  };
  await waitFor('the arrangement in the host\'s memory file', () => {
    const e = remembered();
    return e && near(e.nx, PLACE.x) && near(e.nw, PLACE.w) && e.circleMode;
  }, { timeout: 5000 }).then(() => check('the memory is written while the room is on', true),
    (e) => check('the memory is written while the room is on', false, e.message));
  const writes = () => a.proc.lines.filter((l) => l.line.includes('ルームのレイアウト記憶を更新')).length;
  const before = writes();
  await sleep(3000);
  check('a still arrangement is not written again', writes() === before, `${writes() - before} writes`);

  a.proc.child.kill('SIGKILL');
  await a.proc.exitPromise;
  await b.must('leave_room');
  await b.waitLobby();

  const a2 = await room.startProgram('alice', {}, { restartOf: a });
  await a2.enter(ROOM);
  await waitFor('alice hosts again', async () => (await a2.state()).host_id === ida);
  await b.enter(ROOM);
  await waitFor('bob back where the host put him', async () => {
    const l = await layerOf(a2, idb);
    if (l && sameRect(l.rect, PLACE) && l.mask === 'circle') return l;
    throw new Error(l ? JSON.stringify({ rect: l.rect, mask: l.mask }) : 'no layer');
  }, { timeout: 40000 }).then(() => check('the host puts the member back after a crash', true),
    (e) => check('the host puts the member back after a crash', false, e.message));
}, { deadlineMs: 200000 });
