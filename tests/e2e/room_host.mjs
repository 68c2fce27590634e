// Who holds the host role in a room of three programs: the first into the empty room, seen the same
// everywhere; when it leaves, the smallest remaining id takes over on every side and only that one
// claims. The one who left is back in the lobby, the service saw it go, and it can join again.
import { runChecks, waitFor } from './room_harness.mjs';

const ROOM = 'HST234';

// The host id all of `programs` show, once they agree on one other than `gone`.
async function agreedHost(programs, what, gone = null) {
  return waitFor(what, async () => {
    const hosts = await Promise.all(programs.map(async (p) => (await p.state()).host_id));
    return hosts[0] && hosts[0] !== gone && hosts.every((h) => h === hosts[0]) ? hosts[0] : null;
  }, { timeout: 30000 });
}

await runChecks('host of a room', async (room, check) => {
  await room.startService();
  const [a, b, c] = await room.startPrograms('alice', 'bob', 'carol');
  await a.enter(ROOM);
  const idA = await a.userId();
  await room.waitJoined(ROOM, idA);
  check('fresh room: the first in is host', (await agreedHost([a], 'alice holds the empty room')) === idA);
  for (const p of [b, c]) {
    const since = Date.now();
    await p.enter(ROOM);
    await room.waitJoined(ROOM, await p.userId(), since);
  }
  const [idB, idC] = [await b.userId(), await c.userId()];
  check('everyone agrees on the first host', (await agreedHost([a, b, c], 'one host everywhere')) === idA);
  const flags = await Promise.all([a, b, c].map(async (p) => (await p.state()).is_host));
  check('is_host only on the host', JSON.stringify(flags) === '[true,false,false]', JSON.stringify(flags));

  const left = Date.now();
  await a.must('leave_room');
  const expected = [idB, idC].sort()[0];
  const next = await agreedHost([b, c], 'a new host on both', idA);
  check('the smallest remaining id takes over everywhere', next === expected, `${next} not ${expected} of ${idB} ${idC}`);
  await waitFor('a host-claim', () => room.service.findLine(/relay type=host-claim from=/, left));
  const claims = room.service.lines.filter((l) => l.at >= left && /relay type=host-claim from=/.test(l.line));
  check('only the new host claims', claims.every((l) => l.line.includes(`from=${expected} `)), claims.map((l) => l.line).join(' | '));

  const lobby = await a.waitLobby();
  check('leaving clears the host', lobby.host_id === null && lobby.is_host === false);
  check('the service sees the member go', !!(await room.service.waitLine(new RegExp(`left room=${ROOM} user=${idA} `), { since: left })));

  const again = Date.now();
  await a.enter(ROOM);
  await room.waitJoined(ROOM, idA, again);
  check('a new join finds the room host', (await agreedHost([a, b, c], 'the same host after the rejoin')) === expected);
});
