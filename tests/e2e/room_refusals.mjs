// What the room refuses, told as the user meets it on a page in another language: a joiner of a
// full room is back on the entry screen, told so, and knocks once; the host handing its role to
// someone whose signalling has just gone (still held by the transport, so still on the strip) is
// refused and stays host, and the room keeps one host the service agrees with.
import { runChecks, sleep, waitFor } from './room_harness.mjs';
import { onEntry } from './page_probe.mjs';
import { SignalGate } from './signal_gate.mjs';

const FULL = 'FUL234';
const ROOM = 'RFS234';
const german = () => localStorage.setItem('miruN_lang', 'de');

await runChecks('what the room refuses', async (room, check) => {
  await room.startService();
  const gate = await new SignalGate(room).listen();
  const [host, guest] = await Promise.all([
    room.startProgram('host', {}, { initScript: german }),
    room.startProgram('guest', { MIRUN_SIGNAL_BASE: gate.base }),
  ]);

  // A room of eight: the ninth is told on its German page and is back on the entry screen.
  for (let i = 0; i < 8; i++) await room.rawMember(FULL, `f000000${i}`);
  const knocked = Date.now();
  await host.page.waitForSelector('body.ready');
  await host.page.fill('#entryCode', FULL);
  await host.page.click('#joinBtn');
  const fullText = await host.page.evaluate(() => t('notice.room_full'));
  check('the full-room text is German', fullText.startsWith('Dieser Raum ist voll'), fullText);
  const told = await waitFor('the joiner back on the entry screen, told the room is full', async () =>
    (await onEntry(host.page)) && (await host.page.textContent('#entryError')) === fullText, { timeout: 20000 })
    .then(() => true, () => false);
  check('a full room: the joiner is told in its language and back on the entry screen', told,
    await host.page.textContent('#entryError'));
  await sleep(4000);  // past the first two reconnection delays
  const id = await host.userId();
  const knocks = room.service.lines.filter((l) => l.at >= knocked && l.line.includes(`room full room=${FULL} user=${id}`));
  check('a full room: the joiner knocks once', knocks.length === 1, `${knocks.length} refusals`);
  check('a full room: the session is over', (await host.state()).host_id === null);
  for (const r of room.raws) r.ws.close();

  // The guest's signalling goes; its transport keeps it for a while, so the host's strip still
  // lists it with a hand-over button.
  await host.enterByPage(ROOM);
  await waitFor('the host hosts', async () => (await host.state()).is_host);
  await guest.enter(ROOM);
  const guestId = await guest.userId();
  await host.waitPeerLayer(guestId, 40000);
  const cut = Date.now();
  gate.cut();
  await room.service.waitLine(new RegExp(`left room=${ROOM} user=${guestId} `), { since: cut });
  const button = `#peerList li[data-peer="${guestId}"] .transfer-btn`;
  const listed = await waitFor('the guest still on the strip', () => host.page.isVisible(button), { timeout: 10000 })
    .then(() => true, () => false);
  check('the held guest is still on the host\'s strip', listed);
  if (listed) {
    host.page.once('dialog', (d) => d.accept());
    await host.page.click(button);
    const refusal = await host.page.evaluate(() => t('notice.host_gone'));
    const toast = await waitFor('the refusal', async () => {
      const text = await host.page.textContent('#toastText');
      return (await host.page.isVisible('#toast')) && text === refusal ? text : null;
    }, { timeout: 10000 }).catch(() => host.page.textContent('#toastText'));
    check('the hand-over is refused in the page\'s language', toast === refusal, toast);
  }
  const r = await host.invoke('transfer_host', { target: guestId });
  check('transfer_host answers the refusal', 'err' in r, JSON.stringify(r));
  check('the host stays host', (await host.state()).is_host);

  // Back on the signalling, the guest follows the same host as the service.
  gate.restore();
  await room.waitJoined(ROOM, guestId, cut, 30000);
  const agreed = await waitFor('one host', async () => (await guest.state()).host_id === (await host.userId()), { timeout: 20000 })
    .then(() => true, () => false);
  check('the guest back on the signalling has the same host', agreed);
  const hostId = await host.userId();
  const said = room.service.lines.filter((l) => l.line.includes(`host room=${ROOM} user=`)).pop();
  check('the service\'s host is the host', said?.line.includes(`user=${hostId}`), said?.line);
  // A hand-over to someone present still works.
  await host.must('transfer_host', { target: guestId });
  await waitFor('the guest hosts', async () => (await guest.state()).is_host, { timeout: 15000 })
    .then(() => check('a hand-over to someone present goes through', true),
      () => check('a hand-over to someone present goes through', false));
});
