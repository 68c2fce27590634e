// Two programs meet in one room: each lists the other as a "peer:" layer and shows its test
// pattern there in the preview; the first into the empty room is its host on both sides.
import { Program, runChecks, waitFor } from './room_harness.mjs';

const ROOM = 'TWO234';

await runChecks('room of two', async (room, check) => {
  await room.startService();
  const [a, b] = await room.startPrograms('alice', 'bob');

  const joinedA = await a.join(ROOM);
  check('join_room accepted', !('err' in joinedA), JSON.stringify(joinedA));
  const idA = await a.userId();
  await room.waitJoined(ROOM, idA);
  check('join_room accepted', !('err' in (await b.join(ROOM))));
  const idB = await b.userId();
  check('user ids differ', idA !== idB, `${idA} ${idB}`);

  await a.waitPeerLayer(idB);
  await b.waitPeerLayer(idA);
  check('each lists the other', true);

  await a.waitPatternAt(`peer:${idB}`, 40000);
  await b.waitPatternAt(`peer:${idA}`, 40000);
  check('each preview shows the other picture', true);

  // The first participant of an empty room holds the role, and both sides say so.
  const hosts = await waitFor('both agree on the host', async () => {
    const [sa, sb] = [await a.state(), await b.state()];
    return sa.host_id && sa.host_id === sb.host_id ? [sa, sb] : null;
  });
  check('fresh room host is the first in', hosts[0].host_id === idA, JSON.stringify(hosts.map((s) => s.host_id)));
  check('is_host only on the host', hosts[0].is_host === true && hosts[1].is_host === false);
});
