// The avatar program restarts its Spout sender while its user is in a room: the sender's picture
// is back on the user's own stage as on the peer's, within seconds. Run by
// test_room_spout_restart.sh in namespaces of its own.
import { regionStats, runChecks, sleep, startSpoutSender, waitFor } from './room_harness.mjs';

const ROOM = 'SPR234';
const SENDER = 'Probe Cam';
const BACK_WITHIN = 8000;

await runChecks('a Spout sender restarted in the room', async (room, check) => {
  // Unique on the machine: shared memory is not in the test's namespaces, and the PID is.
  const ns = `spr-${room.work.split('/').pop()}`;
  let probe = await startSpoutSender(ns, SENDER, 320, 180, 'move');
  await room.startService();
  const [a, b] = await Promise.all([
    room.startProgram('caster', { MIRUN_SHM_NAMESPACE: ns, MIRUN_DEBUG_SOURCE: '' }),
    room.startProgram('viewer'),
  ]);
  const [own, theirs] = await Promise.all([a.openPreview(), b.openPreview()]);
  // The sender's moving picture inside a layer of one stage: coloured, and changing.
  const live = (p, preview, name, what, timeout) => {
    let before = null;
    return waitFor(what, async () => {
      const l = ((await p.state()).layers ?? []).find((x) => x.name === name());
      const f = preview.frame;
      if (!l || !f) throw new Error(`layer ${!!l}, frames ${preview.frames}`);
      const { x, y, w, h } = l.rect;
      const s = regionStats(f, (x + w * 0.2) * f.w, (y + h * 0.2) * f.h, (x + w * 0.8) * f.w, (y + h * 0.8) * f.h);
      const moved = before && s.mean.some((v, i) => Math.abs(v - before.mean[i]) > 3);
      before = s;
      if (s.saturatedShare > 0.3 && moved) return s;
      throw new Error(JSON.stringify(s));
    }, { timeout, interval: 300 }).then(() => true, (e) => e.message);
  };
  // The caster is a guest: the host arranges its layer.
  await b.enter(ROOM);
  await waitFor('the viewer hosts', async () => (await b.state()).is_host);
  await a.enter(ROOM);
  const idA = await a.userId();
  check('the sender on the caster\'s own stage', (await live(a, own, () => SENDER, 'own stage', 40000)) === true);
  check('the sender on the viewer\'s stage', (await live(b, theirs, () => `peer:${idA}`, 'viewer stage', 40000)) === true);

  // Chosen by name, as the source picker does; then restarted cleanly, at another size, and
  // after a crash that left its shared memory behind.
  await a.must('set_capture_source', { kind: 'spout', value: SENDER });
  const rounds = [['SIGTERM', 320, 180, 0], ['SIGTERM', 480, 270, 3000], ['SIGKILL', 480, 270, 3000]];
  for (const [round, [signal, w, h, gap]] of rounds.entries()) {
    probe.kill(signal);
    await new Promise((resolve) => probe.once('exit', resolve));
    await sleep(gap);
    probe = await startSpoutSender(ns, SENDER, w, h, 'move');
    const [mine, peer] = await Promise.all([
      live(a, own, () => SENDER, 'own stage after the restart', BACK_WITHIN),
      live(b, theirs, () => `peer:${idA}`, 'viewer stage after the restart', BACK_WITHIN),
    ]);
    const what = `restart ${round + 1} (${signal}, ${w}x${h}, ${gap} ms away)`;
    check(`${what}: back on the caster's own stage`, mine === true, mine);
    check(`${what}: back on the viewer's stage`, peer === true, peer);
  }
}, { deadlineMs: 150000 });
