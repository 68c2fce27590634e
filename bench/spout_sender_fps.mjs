// Frames the compositor makes per 10 s at 60 fps output beside one live shared-memory sender of
// SPOUT_FPS_SIZE (W x H, default 4096 x 4096; the probe's moving picture at 30 fps), counted from
// the program's own frame reports over SPOUT_FPS_SECONDS (default 30); run by spout_sender_fps.sh.
// A sender larger than the canvas is read reduced to it: this shows what such a sender costs beside
// one of the canvas's size or a tiny one.
import { loadavg } from 'node:os';
import { lineTime, runChecks, sleep, startSpoutSender, waitFor } from '../tests/e2e/room_harness.mjs';

const [w, h] = (process.env.SPOUT_FPS_SIZE ?? '4096x4096').split('x').map(Number);
const seconds = Number(process.env.SPOUT_FPS_SECONDS ?? 30);
const SETTLE_MS = 3000;

await runChecks('shared-memory sender benchmark', async (room, check) => {
  const ns = `fps-${room.work.split('/').pop()}`;
  await startSpoutSender(ns, 'Big Sender', w, h, 'move');
  await room.startService();
  const a = await room.startProgram('alice', { MIRUN_GPU: '0', MIRUN_SHM_NAMESPACE: ns });
  await a.enter('FPS234');
  await waitFor('the sender as a layer',
    async () => ((await a.state()).layers ?? []).some((l) => l.name === 'Big Sender'), { timeout: 30000 });
  await a.must('set_output_fps', { fps: 60 });
  await sleep(SETTLE_MS);
  const since = Date.now();
  await sleep(seconds * 1000);
  const report = /compositor alive: (\d+) frames/;
  const hits = a.proc.lines.filter((l) => l.at >= since && report.test(l.line));
  if (!check('two frame reports in the window', hits.length >= 2, `${hits.length}; lengthen SPOUT_FPS_SECONDS`)) return;
  const frames = (hit) => Number(hit.line.match(report)[1]);
  const [first, last] = [hits[0], hits[hits.length - 1]];
  const per10 = ((frames(last) - frames(first)) * 10000) / (lineTime(last) - lineTime(first));
  console.log(`a live ${w} x ${h} sender: ${per10.toFixed(0)} frames per 10 s at 60 fps output `
    + `(load ${loadavg().map((l) => l.toFixed(1)).join(' ')})`);
}, { deadlineMs: (seconds + 60) * 1000 });
