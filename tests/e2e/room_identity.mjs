// Who a room takes for whom, with real programs: a member that never shows itself, with the
// smallest id there is, is neither heard nor host, so the service and the programs hand the role
// to the same member; someone under a program's user id who never showed itself does not keep the
// program out, and one who did is named on the program's page as the reason it is turned away.
// Ids of any other form than the programs' are refused at the door.
import { runChecks, waitFor } from './room_harness.mjs';
import { onEntry } from './page_probe.mjs';

const IDS = { a: 'c0000001', b: 'd0000002' };
const SQUATTER_VID = 'f'.repeat(32);

await runChecks('who the room takes for whom', async (room, check) => {
  await room.startService();
  const [a, b] = await Promise.all([
    room.startProgram('a', {}, { userId: IDS.a }),
    room.startProgram('b', {}, { userId: IDS.b }),
  ]);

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
        await a.page.waitForSelector('body.ready');
        await a.page.fill('#entryCode', code);
        await a.page.click('#joinBtn');
        const text = await a.page.evaluate(() => t('notice.user_id_in_use'));
        const told = await waitFor('the program back on the entry screen, told why', async () =>
          (await onEntry(a.page)) && (await a.page.textContent('#entryError')) === text, { timeout: 20000 })
          .then(() => true, () => false);
        check(`${this.name}: the page says the id is another device's and is back on the entry screen`, told,
          await a.page.textContent('#entryError'));
        check(`${this.name}: no session goes on`, (await a.state()).host_id === null);
      },
    },
  ];
  for (const c of cases) await c.run(c.code);
});
