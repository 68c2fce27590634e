// The host role through blips of the signalling, in a room of three programs: the room service
// restarts (the host's path back held shut until the others have rejoined), and apart from that
// the host's own signalling is cut for a few seconds. Each time every program and the service
// agree on the host it had; a newcomer learns it, takes its arrangement, and the host's lock and
// kick still work. Every stop of the service, with programs in the room, exits 0.
import { runChecks, sleep, waitFor } from './room_harness.mjs';
import { SignalGate } from './signal_gate.mjs';

const ROOM = 'HRT234';
// The host's id is the largest, so neither the service's order of arrival nor an election by
// the smallest id would find it by chance.
const IDS = { host: 'e0000001', bob: '10000002', carol: '20000003', dave: '30000004' };
const near = (a, b) => Math.abs(a - b) <= 1e-4;
const sameRect = (r, t) => r && t && near(r.x, t.x) && near(r.y, t.y) && near(r.w, t.w) && near(r.h, t.h);

async function hostsOf(programs) {
  return Promise.all(programs.map(async (p) => (await p.state()).host_id));
}

// Every program shows `id` as host, and the service's last word on the room's host is it.
async function agreeOn(room, programs, id, since, what, check) {
  const ok = await waitFor(`${what}: everyone's host ${id}`, async () => {
    const hosts = await hostsOf(programs);
    return hosts.every((h) => h === id) ? hosts : null;
  }, { timeout: 30000 }).then(() => true, (e) => (check(`${what}: every program's host is the host`, false, e.message), false));
  if (ok) check(`${what}: every program's host is the host`, true);
  // The service logs the host's claim once it has it: a moment after the programs may agree.
  const latest = () => room.service.lines.filter((l) => l.line.includes(`host room=${ROOM} user=`)).pop();
  await waitFor(`${what}: the service naming ${id}`, () => latest()?.line.includes(`user=${id}`), { timeout: 10000 })
    .catch(() => {});
  const said = room.service.lines.filter((l) => l.at >= since && l.line.includes(`host room=${ROOM} user=`)).pop();
  const now = latest();
  check(`${what}: the service's host is the host`, now?.line.includes(`user=${id}`), `${now?.line} (since: ${said?.line})`);
}

// The layers both stages have, with their rects on each.
async function rectsOn(host, other) {
  const [hs, os] = await Promise.all([host.state(), other.state()]);
  const pick = (s) => new Map((s.layers ?? []).filter((l) => l.name.startsWith('peer:')).map((l) => [l.name, l.rect]));
  return { host: pick(hs), other: pick(os) };
}

// The newcomer shows the host's id, and the rects the host gave the people both see.
async function newcomerFollows(host, d, names, what, check) {
  const hostId = IDS.host;
  await waitFor(`${what}: the newcomer's host`, async () => (await d.state()).host_id === hostId, { timeout: 30000 })
    .then(() => check(`${what}: the newcomer knows the host`, true),
      async () => check(`${what}: the newcomer knows the host`, false, `host_id ${(await d.state()).host_id}`));
  let last;
  const ok = await waitFor(`${what}: the newcomer's rects as the host's`, async () => {
    last = await rectsOn(host, d);
    return names.every((n) => sameRect(last.host.get(n), last.other.get(n)));
  }, { timeout: 30000 }).then(() => true, () => false);
  check(`${what}: the newcomer's rects are the host's`, ok,
    JSON.stringify(names.map((n) => [n, last?.host.get(n), last?.other.get(n)])));
}

// The host locks the room and unlocks it again; `d` (a member) sees both.
async function lockWorks(host, d, what, check) {
  await host.must('toggle_room_lock', { locked: true });
  const locked = await waitFor(`${what}: the lock`, async () => (await d.state()).room_locked, { timeout: 15000 })
    .then(() => true, () => false);
  check(`${what}: the host's lock reaches the room`, locked);
  await sleep(3300);  // the service's cooldown between lock changes
  await host.must('toggle_room_lock', { locked: false });
  await waitFor(`${what}: the unlock`, async () => !(await d.state()).room_locked, { timeout: 15000 });
}

async function stopServiceCleanly(room, what, check) {
  await room.service.stop(10000);
  check(`${what}: the service's stop exits 0`, room.service.exitCode === 0, `ended with ${room.service.exitCode}`);
}

// Sets a rect on the host's stage for the layer named `name`.
async function place(host, name, rect) {
  const idx = ((await host.state()).layers ?? []).findIndex((l) => l.name === name);
  if (idx < 0) throw new Error(`no layer ${name} on the host's stage`);
  await host.must('set_layer_rect', { idx, ...rect });
}

await runChecks('the host role through blips of the signalling', async (room, check) => {
  await room.startService();
  const gates = {};
  for (const n of ['host', 'bob', 'carol']) {
    gates[n] = await new SignalGate(room).listen();
  }
  const start = (n) => room.startProgram(n, gates[n] ? { MIRUN_SIGNAL_BASE: gates[n].base } : {}, { userId: IDS[n] });
  const [a, b, c, d] = await Promise.all(['host', 'bob', 'carol', 'dave'].map(start));
  await a.enter(ROOM);
  await waitFor('the first in hosts', async () => (await a.state()).is_host);
  for (const p of [b, c]) await p.enter(ROOM);
  for (const [p, others] of [[a, [b, c]], [b, [a, c]], [c, [a, b]]])
    for (const o of others) await p.waitPeerLayer(IDS[o.name], 60000);
  await agreeOn(room, [a, b, c], IDS.host, 0, 'at the start', check);
  await place(a, `peer:${IDS.bob}`, { x: 0.6, y: 0.05, w: 0.3, h: 0.3 });
  await place(a, `peer:${IDS.carol}`, { x: 0.05, y: 0.6, w: 0.25, h: 0.25 });
  const people = [`peer:${IDS.bob}`, `peer:${IDS.carol}`];

  // The service restarts twice: first with the host's way back shut until the others are in,
  // then with everyone coming back in their own time.
  for (const order of ['the others first', 'any order']) {
    const what = `restart, ${order}`;
    const since = Date.now();
    if (order === 'the others first') gates.host.cut();
    await stopServiceCleanly(room, what, check);
    await room.startService();
    if (order === 'the others first') {
      await room.waitJoined(ROOM, IDS.bob, since, 40000);
      await room.waitJoined(ROOM, IDS.carol, since, 40000);
      gates.host.restore();
    }
    for (const id of [IDS.host, IDS.bob, IDS.carol]) await room.waitJoined(ROOM, id, since, 40000);
    await agreeOn(room, [a, b, c], IDS.host, since, what, check);
  }
  await d.enter(ROOM);
  await newcomerFollows(a, d, people, 'after the restarts', check);
  await lockWorks(a, d, 'after the restarts', check);
  const raw = await room.rawMember(ROOM, 'fffffff0');
  await a.must('kick_peer', { target: 'fffffff0', duration: 300 });
  const kicked = await waitFor('the kick', () => raw.messages.some((m) => m.type === 'kicked'), { timeout: 15000 })
    .then(() => true, () => false);
  check('after the restarts: the host\'s kick reaches its target', kicked);
  await d.must('leave_room');
  await d.waitLobby();

  // The host's own signalling drops for a few seconds; the rest of the room stays connected.
  await place(a, `peer:${IDS.bob}`, { x: 0.5, y: 0.5, w: 0.4, h: 0.4 });
  const cut = Date.now();
  gates.host.cut();
  await room.service.waitLine(new RegExp(`left room=${ROOM} user=${IDS.host} `), { since: cut });
  await sleep(4000);
  gates.host.restore();
  await room.waitJoined(ROOM, IDS.host, cut, 40000);
  await agreeOn(room, [a, b, c], IDS.host, cut, 'the host\'s signalling cut', check);
  await d.enter(ROOM);
  await newcomerFollows(a, d, people, 'after the cut', check);
  await lockWorks(a, d, 'after the cut', check);
  await a.must('kick_peer', { target: IDS.dave, duration: 300 });
  const notice = await waitFor('the kick notice', async () => (await d.must('take_session_notice')) ?? null, { timeout: 20000 })
    .catch(() => null);
  check('after the cut: the host\'s kick ends the newcomer\'s session', !!notice, String(notice));

  await stopServiceCleanly(room, 'with the programs in the room', check);
}, { deadlineMs: 200000 });
