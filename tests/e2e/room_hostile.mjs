// A hostile member of a real room (a bare member straight on the room service) greets a newcomer
// with a host claim and a snapshot naming itself host, then sends a 15 MiB name, a name-card style
// with absurd numbers and a flood of layout messages about ids nobody has. The newcomer keeps the
// room's host and its layout, its memory, frame rate and remembered layout file.
import { existsSync, readFileSync, statSync } from 'node:fs';
import { join } from 'node:path';
import { runChecks, sleep, waitFor } from './room_harness.mjs';

const ROOM = 'HOST7E';
const HOSTILE = 'ffffee01';
const FLOOD_MS = 20000;
const IDS_PER_TICK = 500;  // every 50 ms: 10,000 fresh ids a second
const RSS_MARGIN_KB = 50 * 1024;

const rssKb = (pid) => Number(readFileSync(`/proc/${pid}/status`, 'utf8').match(/^VmRSS:\s+(\d+)/m)[1]);

// Preview frames the program sends in `ms`.
async function framesIn(preview, ms) {
  const start = preview.frames;
  await sleep(ms);
  return preview.frames - start;
}

await runChecks('a hostile member in a real room', async (room, check) => {
  await room.startService();
  const [h, r] = await room.startPrograms('host', 'receiver');
  await h.enter(ROOM, 'Host');
  const idH = await h.userId();
  await room.waitJoined(ROOM, idH);
  await h.must('set_arrange_mode', { mode: 'self' });  // anyone may arrange, so the rule about ids is what holds

  const x = await room.rawMember(ROOM, HOSTILE);
  const forged = { x: 0.7, y: 0.7, w: 0.1, h: 0.1 };
  const receive = x.ws.onmessage;
  x.ws.onmessage = (e) => {
    receive(e);
    const m = JSON.parse(e.data);
    if (m.type !== 'peer-joined') return;
    // At once, ahead of the host's own greeting and snapshot.
    x.send({ type: 'namecard', to: m.userId, name: 'X', title: '', sourceType: 'camera', nw: 1280, nh: 720 });
    x.send({ type: 'host-claim', to: m.userId, hostId: HOSTILE });
    x.send({
      type: 'snapshot', to: m.userId, hostId: HOSTILE, mode: 'host', order: [idH],
      layers: { [idH]: { nx: forged.x, ny: forged.y, nw: forged.w, nh: forged.h } },
    });
  };

  await r.enter(ROOM, 'Receiver');
  const idR = await r.userId();
  await r.waitPeerLayer(idH, 40000);
  const preview = await r.openPreview();
  await waitFor('the receiver\'s preview', () => preview.frames > 10, { timeout: 30000 });
  await sleep(2000);  // the host's snapshot came 200 ms after the join
  let s = await r.state();
  check('the newcomer keeps the room\'s host, not the member that named itself', s.host_id === idH, `host ${s.host_id}`);
  const hNow = s.layers.find((l) => l.name === `peer:${idH}`);
  check('the forged snapshot moved no layer', Math.abs(hNow.rect.x - forged.x) > 1e-3 || Math.abs(hNow.rect.w - forged.w) > 1e-3,
    JSON.stringify(hNow.rect));
  check('nor set its mode', s.arrange_mode === 'self', s.arrange_mode);

  // Mode B keeps every received place aside, and that is what its layout file remembers.
  await r.must('set_mode', { modeB: true });
  await sleep(3000);
  const file = join(r.dataDir, 'Mirun', `layout-${ROOM}.json`);
  const fileBefore = existsSync(file) ? readFileSync(file, 'utf8') : null;
  const pid = r.proc.child.pid;
  const rssBefore = rssKb(pid);
  const fpsBefore = (await framesIn(preview, 5000)) / 5;

  x.send({ type: 'namecard', name: 'N'.repeat(15 << 20), title: 'T'.repeat(4096), sourceType: 'camera', nw: 1280, nh: 720 });
  const style = { type: 'namecard-style', fontSize: 1e30, offsetY: 1e30, outerStroke: 1e30, innerStroke: 1e30,
    nameBgRadius: 1e30, nameBgWidthPct: 1e30, showTitle: true };
  for (let i = 0; i < 20; i++) x.send(style);

  let sent = 0;
  let n = 0;
  const fresh = () => `z${(n++).toString(16).padStart(7, '0')}`;  // no user id has a z
  const flood = setInterval(() => {
    if (x.ws.bufferedAmount > (8 << 20)) return;  // the service reads what it can; no use piling up here
    const positions = [];
    for (let i = 0; i < IDS_PER_TICK - 40; i++) positions.push({ id: fresh(), x: 0.1, y: 0.1, w: 0.2, h: 0.2 });
    x.send({ type: 'layout', positions, order: positions.slice(0, 50).map((p) => p.id) });
    for (let i = 0; i < 20; i++) x.send({ type: 'op', action: 'resize', target: fresh(), x: 0.3, y: 0.3, w: 0.2, h: 0.2 });
    for (let i = 0; i < 10; i++) x.send({ type: 'op', action: 'style', target: fresh(), props: { borderWidth: 4 } });
    for (let i = 0; i < 10; i++) x.send({ type: 'lock', target: fresh() });
    sent += IDS_PER_TICK;
  }, 50);
  await sleep(FLOOD_MS - 6000);
  const fpsDuring = (await framesIn(preview, 5000)) / 5;
  await sleep(1000);
  clearInterval(flood);
  console.log(`sent ${sent} fresh ids; preview ${fpsBefore} fps before, ${fpsDuring} fps during the flood`);
  check('the preview keeps its frame rate through the flood', fpsDuring >= fpsBefore * 0.5,
    `${fpsBefore} fps before, ${fpsDuring} during`);

  // The program has taken in everything the service relayed once it answers again.
  await waitFor('the receiver answering', () => r.state(), { timeout: 30000 });
  await sleep(3000);
  const rssAfter = rssKb(pid);
  check('the receiver\'s memory stays within 50 MB of its start', rssAfter - rssBefore <= RSS_MARGIN_KB,
    `${rssBefore} kB -> ${rssAfter} kB`);
  s = await r.state();
  check('the host is still the room\'s host', s.host_id === idH, `host ${s.host_id}`);
  // A departure may save the room's memory meanwhile; nothing of the flood may be in it.
  const fileAfter = existsSync(file) ? readFileSync(file, 'utf8') : null;
  check('the layout file holds nothing of the flood', fileAfter === fileBefore || !/"z[0-9a-f]{7}"/.test(fileAfter),
    `${fileBefore?.length ?? 'none'} -> ${fileAfter?.length ?? 'none'} bytes`);

  const left = Date.now();
  await r.must('leave_room');
  await waitFor('the receiver in the lobby', async () => (await r.state()).host_id === null, { timeout: 20000 });
  console.log(`leave_room took ${Date.now() - left} ms`);
  const saved = existsSync(file) ? readFileSync(file, 'utf8') : '{}';
  const memory = JSON.parse(saved);
  const people = Object.keys(memory.people ?? {});
  // Mode B keeps the received style aside; leaving writes it down.
  const card = memory.room?.namecard ?? {};
  check('the received style is held in range', card.font_size <= 192 && card.outer_stroke <= 40, JSON.stringify(card));
  check('what leaving remembers names only the room\'s people',
    people.every((id) => [idH, idR, HOSTILE].includes(id)) && !(memory.order ?? []).some((id) => id.startsWith('z')),
    `${statSync(file, { throwIfNoEntry: false })?.size ?? 0} bytes, ${people.length} people`);
}, { deadlineMs: 120000 });
