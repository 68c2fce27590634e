// Back from the lobby: a participant whose avatar is another program's Spout sender leaves the
// room and enters again; the sender's picture is on the other participant's stage again without
// the sender restarting, and the microphone is open only while in a room. Run by
// test_room_return.sh in namespaces of its own.
import { regionStats, runChecks, sleep, startSpoutSender, waitFor } from './room_harness.mjs';

const ROOM = 'RET234';
const SENDER = 'Probe Cam';

await runChecks('back from the lobby', async (room, check) => {
  // Unique on the machine: shared memory is not in the test's namespaces, and the PID is.
  const ns = `ret-${room.work.split('/').pop()}`;
  const probe = await startSpoutSender(ns, SENDER);
  await room.startService();
  // The caster publishes its real composite, whose only picture is the sender's.
  const [a, b] = await Promise.all([
    room.startProgram('caster', { MIRUN_SHM_NAMESPACE: ns, MIRUN_DEBUG_SOURCE: '' }),
    room.startProgram('viewer'),
  ]);
  const mic = (word) => new RegExp(`マイクキャプチャ${word}`);

  // The viewer's preview shows the probe's colours inside the caster's layer.
  const preview = await b.openPreview();
  const onStage = (id, what) => waitFor(what, async () => {
    const l = ((await b.state()).layers ?? []).find((x) => x.name === `peer:${id}`);
    const f = preview.frame;
    if (!l || !f) throw new Error(`layer ${!!l}, frames ${preview.frames}`);
    const { x, y, w, h } = l.rect;
    const s = regionStats(f, x * f.w, y * f.h, (x + w) * f.w, (y + h) * f.h);
    if (s.saturatedShare > 0.05) return s;
    throw new Error(`rect ${JSON.stringify(l.rect)}: ${JSON.stringify(s)}`);
  }, { timeout: 45000, interval: 250 });

  const entered = Date.now();
  await a.enter(ROOM);
  const idA = await a.userId();
  await waitFor('the sender becomes the caster\'s layer', async () =>
    ((await a.state()).layers ?? []).some((l) => l.name === SENDER), { timeout: 20000 });
  await a.proc.waitLine(mic('開始'), { since: entered });
  check('the microphone opens in the room', true);
  await b.enter(ROOM);
  await onStage(idA, 'the sender on the viewer\'s stage');
  check('the sender\'s picture reaches the other participant', true);

  // In the lobby the microphone is closed, and choosing a device there opens nothing.
  const left = Date.now();
  await a.must('leave_room');
  await a.waitLobby();
  const closed = await a.proc.waitLine(mic('終了'), { since: left, timeout: 15000 }).then(() => true, () => false);
  check('leaving the room closes the microphone', closed);
  const chosen = Date.now();
  await a.must('set_mic_device', { device: 'fake-mic' });
  await sleep(1500);
  check('a device chosen in the lobby stays closed', !a.proc.findLine(mic('開始'), chosen));

  const back = Date.now();
  await a.enter(ROOM);
  const reopened = await a.proc.waitLine(mic('開始'), { since: back, timeout: 20000 }).then(() => true, () => false);
  check('entering again opens the microphone again', reopened);
  const live = await onStage(idA, 'the sender on the viewer\'s stage after the lobby').then(() => true, (e) => e.message);
  check('after leave and rejoin the sender\'s picture is on the other stage again', live === true, live);
  check('without the sender restarting', probe.exitCode === null &&
    !a.proc.findLine(/layer added: Spout 'Probe Cam'/, back));
}, { deadlineMs: 150000 });
