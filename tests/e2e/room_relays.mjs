// The room service's relay credentials go to members only: each program in a room gets its own,
// time-limited name for the relay once the room has taken it in, while a request that names no
// member, or a member under another vid, gets none; the two programs still see each other with
// the relay in their configuration. Run by test_room_relays.sh in namespaces of its own.
import { runChecks, waitFor } from './room_harness.mjs';

const ROOM = 'RLY234';

async function ask(room, query) {
  const res = await fetch(`http://127.0.0.1:${room.servicePort}/turn-credentials${query}`);
  return { status: res.status, body: await res.json() };
}

await runChecks('relay credentials for members only', async (room, check) => {
  await room.startService({ extra: ['--turn-url', 'turn:127.0.0.1:3478', '--turn-secret', 'north-wind'] });
  const [a, b] = await room.startPrograms('alice', 'bob');
  const since = Date.now();
  await a.enter(ROOM);
  const ida = await a.userId();
  await waitFor('alice hosts', async () => (await a.state()).host_id === ida);
  await b.enter(ROOM);
  const idb = await b.userId();
  for (const p of [a, b]) {
    const hit = await p.proc.waitLine(/turn-credentials 取得 entries=1 urls=1/, { since, timeout: 30000 }).catch(() => null);
    check(`${p.name} got the relay as a member`, !!hit, p.proc.tail(20));
  }
  check('no program asked before it was a member', ![a, b].some((p) => p.proc.findLine(/turn-credentials: TURN 無し/)),
    a.proc.tail(20));
  await a.waitPeerLayer(idb, 40000);
  await b.waitPeerLayer(ida, 40000);
  check('the two see each other', true);

  const refused = [
    ['no one named', ''],
    ['a member under another vid', `?room=${ROOM}&userId=${ida}&vid=${'f'.repeat(32)}`],
    ['a stranger', `?room=${ROOM}&userId=00c0ffee&vid=${'0'.repeat(32)}`],
  ];
  for (const [who, query] of refused) {
    const r = await ask(room, query);
    check(`${who} refused`, r.status === 403 && !('iceServers' in r.body), JSON.stringify(r));
  }
});
