// A foreign Spout sender that keeps rewriting its header, shrinking its picture's block and holding
// its picture's mutex, beside a well-behaved one. The program makes both its layers by itself while
// nothing is chosen; it must keep running and composing, and the good sender's picture must show.
// A third sender, wider than any layer, is left out.
// Run by test_spout_hostile.sh in namespaces of its own.
import { regionStats, runChecks, sleep, startSpoutSender, waitFor } from './room_harness.mjs';

await runChecks('hostile spout sender', async (room, check) => {
  // Unique on the machine: shared memory is not in the test's namespaces, and the PID is.
  const ns = `hostile-${room.work.split('/').pop()}`;
  await startSpoutSender(ns, 'Good Sender');
  await startSpoutSender(ns, 'Hostile Sender', 0, 0, 'hostile');
  await startSpoutSender(ns, 'Huge Sender', 8192, 64);  // wider than any layer takes
  await room.startService();
  const a = await room.startProgram('alice', { MIRUN_GPU: '0', MIRUN_SHM_NAMESPACE: ns, MIRUN_DEBUG_SOURCE: '' });
  await a.enter('HST234');
  await waitFor('both senders as layers', async () => {
    const names = ((await a.state()).layers ?? []).map((l) => l.name);
    if (names.includes('Good Sender') && names.includes('Hostile Sender')) return true;
    throw new Error(JSON.stringify(names));
  }, { timeout: 30000 });

  const preview = await a.openPreview();
  const before = preview.frames;
  const started = Date.now();
  await sleep(12000);
  const fps = ((preview.frames - before) * 1000) / (Date.now() - started);
  console.log(`preview ${fps.toFixed(1)} frames a second beside the hostile sender`);
  check('the program is still running', !a.proc.exited, `exit ${a.proc.exitCode}`);
  const names = ((await a.state()).layers ?? []).map((l) => l.name);
  check('a sender larger than a layer takes is no layer', !names.includes('Huge Sender'), JSON.stringify(names));
  check('the preview keeps coming', preview.frames - before > 12, `${preview.frames - before} frames in 12 s`);

  // The right half of the good sender's pattern: red-orange over blue.
  const shown = await waitFor('the good sender drawn', async () => {
    const good = (await a.state()).layers.find((l) => l.name === 'Good Sender');
    const f = preview.frame;
    const { x, y, w, h } = good.rect;
    const stats = regionStats(f, (x + w * 0.6) * f.w, (y + h * 0.1) * f.h, (x + w * 0.9) * f.w, (y + h * 0.9) * f.h);
    return stats.saturatedShare > 0.5 ? stats : null;
  }, { timeout: 15000 }).then(() => true, (e) => e.message);
  check('the good sender is still drawn', shown === true, shown);
}, { deadlineMs: 120000 });
