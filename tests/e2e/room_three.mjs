// A third participant joins a room of two: it offers to both, names reach every side, and speaking
// from its scripted microphone reaches the others as true and then false once it is quiet.
import { Program, runChecks, waitFor } from './room_harness.mjs';

const ROOM = 'TRE234';

// A layer that both lists the other and carries its name card.
async function namedLayer(p, id, name) {
  return waitFor(`${p.name}: layer peer:${id} named ${name}`, async () => {
    const l = Program.peerLayers(await p.state()).find((x) => x.name === `peer:${id}`);
    return l && l.display_name === name ? l : null;
  }, { timeout: 40000 });
}

const speakingOf = async (p, id) => Program.peerLayers(await p.state()).find((l) => l.name === `peer:${id}`)?.speaking;

await runChecks('room of three', async (room, check) => {
  await room.startService();
  // Carol's microphone: quiet while the room forms, a long loud stretch, then quiet for good.
  const [[a, b], c] = await Promise.all([room.startPrograms('alice', 'bob'),
    room.startProgram('carol', { MIRUN_FAKE_MIC: '0@6000,0.5@25000,0@0' })]);

  await a.enter(ROOM);
  const idA = await a.userId();
  await room.waitJoined(ROOM, idA);
  await b.enter(ROOM);
  const idB = await b.userId();
  await a.waitPeerLayer(idB);
  await b.waitPeerLayer(idA);

  const third = Date.now();
  await c.enter(ROOM);
  const idC = await c.userId();
  for (const id of [idA, idB]) {
    const offer = await room.service.waitLine(new RegExp(`relay type=offer from=${idC} to=${id}$`), { since: third, timeout: 30000 });
    check(`the newcomer offers ${id}`, !!offer);
  }
  await namedLayer(a, idC, 'carol');
  await namedLayer(b, idC, 'carol');
  await namedLayer(c, idA, 'alice');
  await namedLayer(c, idB, 'bob');
  check('names show everywhere', true);

  // Both listeners are watched at once: the loud stretch is the same moment for both.
  await Promise.all([a, b].map(async (p) => {
    await waitFor(`${p.name}: carol speaking`, async () => (await speakingOf(p, idC)) === true, { timeout: 40000, interval: 100 });
    await waitFor(`${p.name}: carol quiet again`, async () => (await speakingOf(p, idC)) === false, { timeout: 60000, interval: 100 });
  }));
  check('speaking true, then false', true);

});
