// The room screen's settings and host tools against two real programs in one room, each driven
// from its page: only the host sees the host tools; the room lock, the compose lock, the arrange
// mode and the frame-rate cap reach the other program; mode B changes only the own program; the
// host hands the role over from the participants strip, and the new host removes the other for
// good from the kick section. Run by test_page_host.sh in namespaces of its own.
import { runChecks, sleep, waitFor } from './room_harness.mjs';
import { onEntry } from './page_probe.mjs';

const ROOM = 'PHS234';

async function joinByPage(p) {
  await p.page.waitForSelector('body.ready');
  await p.page.fill('#entryCode', ROOM);
  await p.page.click('#joinBtn');
  await p.page.waitForSelector('#roomScreen:not([hidden])');
}

await runChecks('host tools', async (room, check) => {
  await room.startService();
  const env = { MIRUN_GPU: '0' };
  const [a, b] = await Promise.all(['alice', 'bob'].map((n) => room.startProgram(n, env)));
  for (const p of [a, b]) p.page.on('dialog', (d) => d.accept());
  await joinByPage(a);
  await waitFor('alice hosts', async () => (await a.state()).is_host);
  await joinByPage(b);
  const [idA, idB] = [await a.userId(), await b.userId()];
  await a.waitPeerLayer(idB, 40000);
  await b.waitPeerLayer(idA, 40000);
  await waitFor('alice\'s page knows it hosts', () => a.page.isVisible('#roomLockBtn'));
  check('only the host sees the host tools', !(await b.page.isVisible('#roomLockBtn')) && !(await b.page.isVisible('#composeLockBtn')) &&
    !(await b.page.isVisible('#secManage')) && !(await b.page.isVisible('#hostFpsCap')) && await a.page.isVisible('#hostFpsCap'));

  // Each host tool, clicked on alice's page, as bob's program sees it.
  const seenByBob = (what, probe) => waitFor(`bob: ${what}`, async () => probe(await b.state()), { timeout: 15000 })
    .then(() => check(what, true), (e) => check(what, false, e.message));
  await a.page.click('#roomLockBtn');
  await seenByBob('room locked', (s) => s.room_locked === true);
  await sleep(3200);  // the service takes one lock change in 3 s
  await a.page.click('#roomLockBtn');
  await seenByBob('room open again', (s) => s.room_locked === false);
  await a.page.click('#composeLockBtn');
  await seenByBob('compose lock on', (s) => s.compose_locked === true);
  await waitFor('bob\'s page frozen', () => b.page.evaluate(() => document.body.classList.contains('edit-frozen')), { timeout: 10000 })
    .then(() => check('the compose lock freezes the other page', true), (e) => check('the compose lock freezes the other page', false, e.message));
  await a.page.click('#composeLockBtn');
  await seenByBob('compose lock off', (s) => s.compose_locked === false);
  await a.page.click('.arrange-btn[data-mode="self"]');
  await seenByBob('arrange mode self', (s) => s.arrange_mode === 'self');
  await a.page.selectOption('#hostFpsCap', '24');
  await seenByBob('frame-rate cap 24', (s) => s.host_fps_cap === 24);

  // Stream mode needs no GPU device: the page shows its banner, and the button ends it again.
  const streaming = () => a.page.evaluate(() => document.body.classList.contains('stream-mode'));
  await a.page.click('#streamBtn');
  await waitFor('stream mode on', async () => (await a.state()).stream_mode === true && await streaming(), { timeout: 5000 })
    .then(() => check('stream mode goes on without a GPU device', true), (e) => check('stream mode goes on without a GPU device', false, e.message));
  check('stream mode shows its banner', await a.page.isVisible('#streamBanner'));
  await a.page.click('#streamBtn');
  await waitFor('stream mode off', async () => (await a.state()).stream_mode === false && !(await streaming()), { timeout: 5000 })
    .then(() => check('stream mode ends: the stage is editable again', true), (e) => check('stream mode ends: the stage is editable again', false, e.message));
  check('the banner goes with it', !(await a.page.isVisible('#streamBanner')));

  // Mode B from bob's page: his program only.
  await b.page.click('#modeBBtn');
  // The page marks its button once the command has answered, a moment after the program's state.
  await waitFor('bob in mode B, his page too', async () => (await b.state()).mode_b === true &&
    await b.page.evaluate(() => document.getElementById('modeBBtn').classList.contains('on')), { timeout: 10000 });
  check('mode B stays with its program', (await a.state()).mode_b === false);
  await b.page.click('#modeABtn');
  await waitFor('bob back in mode A', async () => (await b.state()).mode_b === false, { timeout: 10000 })
    .then(() => check('mode A again', true), (e) => check('mode A again', false, e.message));

  // The hand-over from the participants strip.
  await a.page.click(`#peerList li[data-peer="${idB}"] .transfer-btn`);
  await waitFor('bob\'s page shows the host badge', () => b.page.evaluate(() => document.getElementById('roleBadge').textContent === t('room.role_host')), { timeout: 15000 })
    .then(() => check('the new host\'s page shows the host badge', true), (e) => check('the new host\'s page shows the host badge', false, e.message));
  await waitFor('alice\'s page shows a participant', () => a.page.evaluate(() => document.getElementById('roleBadge').textContent === t('room.role_guest')), { timeout: 10000 })
    .then(() => check('the old host\'s page shows a participant', true), (e) => check('the old host\'s page shows a participant', false, e.message));

  // The new host removes alice for good: her page shows the notice and the entry screen.
  await waitFor('bob\'s page hosts', () => b.page.isVisible('#roomLockBtn'), { timeout: 10000 });
  await b.page.evaluate((k) => selectLayer(layers.findIndex((l) => l.name === k)), `peer:${idA}`);
  await b.page.waitForSelector('#secKick:not([hidden])', { timeout: 5000 });
  await b.page.click('#kickPermBtn');
  await waitFor('alice on the entry screen', () => onEntry(a.page), { timeout: 10000, interval: 50 });
  check('removed for good: the notice on the entry screen', (await a.page.textContent('#toastText')) ===
    await a.page.evaluate(() => t('notice.kicked_session')), await a.page.textContent('#toastText'));
}, { deadlineMs: 240000 });
