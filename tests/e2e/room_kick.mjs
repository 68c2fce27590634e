// The ways a session is ended from outside: a kick in each of its three "until" forms ends it with
// its own notice and no reconnection, and a second program of the same user replaces the first.
import { runChecks, sleep, waitFor } from './room_harness.mjs';

const KICKED = 'ホストにより退出させられました';
const REPLACED = '同じユーザーが別の接続（別ウィンドウ/OBS等）で入室したため、この接続を終了しました';

async function takeNotice(p) {
  return waitFor(`${p.name}: a session notice`, async () => (await p.must('take_session_notice')) ?? null, { timeout: 30000 });
}

// The session is over and stays over: back in the lobby, and the service sees no new join.
async function staysOut(room, p, code, id, since, check, what) {
  await p.waitLobby();
  await sleep(3000);  // longer than the first reconnection delay
  const rejoined = room.service.findLine(new RegExp(`joined room=${code} user=${id} `), since);
  check(`${what}: no reconnection`, !rejoined, rejoined?.line);
}

await runChecks('kick and replacement', async (room, check) => {
  await room.startService();
  const [host, guest] = await room.startPrograms('host', 'guest');

  // The page offers a five-minute and a permanent ban; each goes out through kick_peer.
  const forms = [
    ['five minutes', 'KICKA2', 300, `${KICKED}（約5分間 再入室できません）`],
    ['permanent', 'KICKB2', -1, `${KICKED}（このセッション中は再入室できません）`],
  ];
  for (const [what, code, duration, notice] of forms) {
    const joined = Date.now();
    await host.enter(code);
    const hostId = await host.userId();
    await room.waitJoined(code, hostId, joined);
    await guest.enter(code);
    const guestId = await guest.userId();
    await room.waitJoined(code, guestId, joined);
    await waitFor('host knows it is host', async () => (await host.state()).is_host);
    const kicked = Date.now();
    check(`${what}: kick_peer answers success`, (await host.invoke('kick_peer', { target: guestId, duration })).ok === null);
    check(`${what}: notice`, (await takeNotice(guest)) === notice);
    await staysOut(room, guest, code, guestId, kicked, check, what);
    await host.must('leave_room');
    await host.waitLobby();
  }

  // A kick without "until" comes only from the service's own host, so a bare member opens the room.
  {
    const code = 'KICKC2';
    const owner = await room.rawMember(code, 'aaaaaaaa');
    await guest.enter(code);
    const guestId = await guest.userId();
    await room.waitJoined(code, guestId);
    const kicked = Date.now();
    owner.send({ type: 'room-kick', target: guestId });
    check('no until: notice', (await takeNotice(guest)) === KICKED);
    await staysOut(room, guest, code, guestId, kicked, check, 'no until');
    owner.ws.close();
  }

  // The same user in a second program of the same install takes over; the first ends with the
  // replacement notice.
  {
    const code = 'SAME23';
    await host.enter(code);
    const hostId = await host.userId();
    const twin = await room.startProgram('twin', {}, { userId: hostId, sameInstallAs: host });
    const replaced = Date.now();
    await twin.enter(code);
    check('twin has the same user id', (await twin.userId()) === hostId);
    await room.service.waitLine(new RegExp(`replaced connection room=${code} user=${hostId}`), { since: replaced, timeout: 30000 });
    check('replaced: notice', (await takeNotice(host)) === REPLACED);
    await sleep(3000);
    const joins = room.service.lines.filter((l) => l.at >= replaced && l.line.includes(`joined room=${code} user=${hostId} `));
    check('replaced: the first does not come back', joins.length === 1, joins.map((l) => l.line).join(' | '));
    check('the twin stays in', (await twin.state()).my_user_id === hostId &&
      !room.service.findLine(new RegExp(`left room=${code} user=${hostId} `), replaced));
  }
});
