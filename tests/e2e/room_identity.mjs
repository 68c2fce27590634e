// Who a room takes for whom, with real programs: a member that never shows itself, with the
// smallest id there is, is neither heard nor host, so the service and the programs hand the role
// to the same member; someone under a program's user id who never showed itself does not keep the
// program out, and one who did is named on the program's page as the reason it is turned away.
// Ids of any other form than the programs' are refused at the door. A join is answered with the
// room's verdict, so a refusal never reads as an entry: not to the bridge, not on the page, not
// when the other connection under the id showed itself only a moment before the program did.
import { runChecks, sleep, waitFor } from './room_harness.mjs';
import { onEntry } from './page_probe.mjs';
import { SignalGate } from './signal_gate.mjs';

const IDS = { a: 'c0000001', b: 'd0000002' };
const SQUATTER_VID = 'f'.repeat(32);
const REFUSALS = {
  idTaken: 'このユーザーIDはこのルームで別の端末が使っています',
  full: 'このルームは満員です（定員8人）',
  locked: 'このルームはロックされています',
};

// Whether the page ever shows its room screen from now on.
function watchRoomScreen(page) {
  return page.evaluate(() => {
    window.roomScreenShown = false;
    const screen = document.getElementById('roomScreen');
    new MutationObserver(() => { if (!screen.hidden) window.roomScreenShown = true; })
      .observe(screen, { attributes: true, attributeFilter: ['hidden'] });
  });
}

// Joins from the page as a user does, its room screen watched from before the click.
async function joinByPage(a, code) {
  await a.page.waitForSelector('body.ready');
  await watchRoomScreen(a.page);
  await a.page.fill('#entryCode', code);
  await a.page.click('#joinBtn');
}

await runChecks('who the room takes for whom', async (room, check) => {
  await room.startService();
  const gate = await new SignalGate(room).listen();
  const [a, b] = await Promise.all([
    room.startProgram('a', { MIRUN_SIGNAL_BASE: gate.base }, { userId: IDS.a }),
    room.startProgram('b', {}, { userId: IDS.b }),
  ]);
  const toldIdTaken = async (what) => {
    const text = await a.page.evaluate(() => t('notice.user_id_in_use'));
    const told = await waitFor('the program on the entry screen, told why', async () =>
      (await onEntry(a.page)) && (await a.page.textContent('#entryError')) === text, { timeout: 20000 })
      .then(() => true, () => false);
    check(`${what}: the page says the id is another device's, on the entry screen`, told,
      await a.page.textContent('#entryError'));
    check(`${what}: the room screen never showed`, !(await a.page.evaluate(() => window.roomScreenShown)));
    check(`${what}: no session goes on`, (await a.state()).host_id === null);
    check(`${what}: nothing is told twice`, (await a.must('take_session_notice')) === null);
  };

  for (const id of ['-', '0000000', 'c0000001x', '________']) {
    const refused = await new Promise((resolve) => {
      const ws = new WebSocket(`ws://127.0.0.1:${room.servicePort}/ws/IDS234?userId=${id}&client=zediz`);
      ws.onopen = () => { ws.close(); resolve(false); };
      ws.onerror = () => resolve(true);
    });
    check(`the user id ${JSON.stringify(id)} is refused at the door`, refused);
  }

  const cases = [
    {
      name: 'a silent member with the smallest id', code: 'SIL234',
      async run(code) {
        await a.enter(code);
        await waitFor('a hosts', async () => (await a.state()).is_host);
        const silent = await room.rawMember(code, '00000000', { silent: true });
        await b.enter(code);
        await b.waitPeerLayer(IDS.a, 40000);
        const since = Date.now();
        await a.must('leave_room');
        await a.waitLobby();
        const bHosts = await waitFor('b hosts', async () => (await b.state()).is_host, { timeout: 20000 })
          .then(() => true, () => false);
        check(`${this.name}: the program left in the room hosts`, bHosts, JSON.stringify((await b.state()).host_id));
        const said = await room.service.waitLine(new RegExp(`host room=${code} user=`), { since, timeout: 10000 })
          .then((h) => h.line, () => null);
        check(`${this.name}: the service names the same host`, said?.includes(`user=${IDS.b}`), said);
        check(`${this.name}: it heard nothing of the room`, silent.messages.length === 0, JSON.stringify(silent.messages));
        const peers = (await b.state()).layers.filter((l) => l.name === 'peer:00000000');
        check(`${this.name}: it is nobody's peer`, peers.length === 0);
        await b.must('leave_room');
        await b.waitLobby();
      },
    },
    {
      name: 'a squatter under the id that never shows itself', code: 'SQU234',
      async run(code) {
        const squatter = await room.rawMember(code, IDS.a, { silent: true, vid: SQUATTER_VID });
        const since = Date.now();
        await a.enter(code);
        const joined = await room.waitJoined(code, IDS.a, since, 20000).then(() => true, () => false);
        check(`${this.name}: the program gets in`, joined);
        const hosts = await waitFor('a hosts', async () => (await a.state()).is_host, { timeout: 20000 }).then(() => true, () => false);
        check(`${this.name}: and hosts its room`, hosts);
        check(`${this.name}: the squatter heard nothing`, squatter.messages.length === 0, JSON.stringify(squatter.messages));
        await a.must('leave_room');
        await a.waitLobby();
      },
    },
    {
      name: 'a squatter under the id that showed itself first', code: 'SQV234',
      async run(code) {
        await room.rawMember(code, IDS.a, { vid: SQUATTER_VID });
        await joinByPage(a, code);
        await toldIdTaken(this.name);
      },
    },
    {
      // Both are through the door before either shows itself; the other's card reaches the
      // service first, so the program's card is refused.
      name: 'a connection under the id whose card comes a moment first', code: 'RAC234',
      async run(code) {
        gate.hold();
        const since = Date.now();
        await joinByPage(a, code);
        await room.service.waitLine(new RegExp(`ws connected room=${code} user=${IDS.a} `), { since, timeout: 20000 });
        await room.rawMember(code, IDS.a, { vid: SQUATTER_VID });
        const released = Date.now();
        gate.release();
        await room.service.waitLine(new RegExp(`refused a second connection for a user id in use room=${code} user=${IDS.a}`),
          { since: released, timeout: 20000 });
        await toldIdTaken(this.name);
        await sleep(3000);  // past the first reconnection delay
        const knock = room.service.findLine(new RegExp(`(ws connected|refused upgrade) room=${code} user=${IDS.a} `), released);
        check(`${this.name}: the program does not knock again`, !knock, knock?.line);
      },
    },
    {
      name: 'the door\'s refusals answer the join',
      async run() {
        const refusals = [
          ['the id is another device\'s', 'DRA234', REFUSALS.idTaken,
            (code) => room.rawMember(code, IDS.a, { vid: SQUATTER_VID })],
          ['the room is full', 'DRB234', REFUSALS.full,
            async (code) => { for (let i = 0; i < 8; i++) await room.rawMember(code, `e000000${i}`); }],
          ['the room is locked', 'DRC234', REFUSALS.locked, async (code) => {
            const host = await room.rawMember(code, 'e1000000');
            host.send({ type: 'room-lock' });
            await waitFor('the lock', () => host.messages.some((m) => m.type === 'room-lock-state' && m.locked));
          }],
        ];
        for (const [what, code, text, setUp] of refusals) {
          await setUp(code);
          const r = await a.join(code);
          check(`${what}: join_room answers the refusal`, r.err === text, JSON.stringify(r));
          check(`${what}: nothing is told twice`, (await a.must('take_session_notice')) === null);
        }
      },
    },
  ];
  for (const c of cases) await c.run(c.code);
});
