// A host program that dies without leaving: the one left in the room takes the role within
// seconds, not when the transport gives the dead peer up (half a minute or more).
import { hostAndGuest, runChecks, waitFor } from './room_harness.mjs';

const ROOM = 'HCRS52';

await runChecks('a host that dies', async (room, check) => {
  const { a, b, idb } = await hostAndGuest(room, ROOM);
  a.proc.child.kill('SIGKILL');
  await a.proc.exitPromise;
  let last;
  await waitFor('bob hosts', async () => (last = (await b.state()).host_id) === idb, { timeout: 20000 })
    .then(() => check('the one left takes the host role', true),
      () => check('the one left takes the host role', false, `host ${last}`));
}, { deadlineMs: 120000 });
