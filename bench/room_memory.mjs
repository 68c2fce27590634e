// Memory of a program in a 3-person room where everyone shows the fake camera with the person
// cut-out: each program's resident and proportional memory, what it is made of, and how it went
// over the run (a sample every ROOM_MEMORY_SAMPLE_SECONDS, default 10, for ROOM_MEMORY_MINUTES,
// default 2). Run by room_memory.sh in namespaces of its own.
import { fileURLToPath } from 'node:url';
import { memoryOf, memoryParts } from './process_memory.mjs';
import { runChecks, sleep, waitFor } from '../tests/e2e/room_harness.mjs';

const PHOTO = fileURLToPath(new URL('../src/capture/camcut/testdata/astronaut.png', import.meta.url));
const MINUTES = Number(process.env.ROOM_MEMORY_MINUTES ?? 2);
const SAMPLE_S = Number(process.env.ROOM_MEMORY_SAMPLE_SECONDS ?? 10);
const ROOM = 'MEM234';
const mean = (xs) => xs.reduce((a, b) => a + b, 0) / xs.length;

await runChecks('room memory', async (room, check) => {
  await room.startService();
  const names = ['ann', 'ben', 'cid'];
  const programs = await Promise.all(names.map((name) => room.startProgram(name,
    { MIRUN_SHELL: 'browser', MIRUN_FAKE_CAMERA: PHOTO, MIRUN_DEBUG_SOURCE: '', MIRUN_CAMCUT_DEBUG: '1' })));
  const ids = [];
  for (const p of programs) {
    await p.enter(ROOM);
    ids.push(await p.userId());
    await p.must('set_capture_source', { kind: 'camera', value: '0' });
  }
  // The cut-out is switched on once the camera is the layer, as a user does it.
  for (const p of programs) {
    await waitFor(`${p.name}: the camera layer`, async () => ((await p.state()).layers ?? []).some((l) => l.src_w === 256));
    await p.must('set_camera_cutout', { on: true });
  }
  for (const [i, p] of programs.entries())
    for (const [j, id] of ids.entries()) if (i !== j) await p.waitPeerLayer(id, 90000);
  await Promise.all(programs.map((p) => p.proc.waitLine(/camcut: ready/, { timeout: 60000 })));
  check('everyone sees everyone, the cut-out running', true);

  const t0 = Date.now();
  const series = programs.map(() => []);
  while (Date.now() - t0 < MINUTES * 60000) {
    await sleep(SAMPLE_S * 1000);
    for (const [i, p] of programs.entries()) series[i].push(memoryOf([p.proc.child.pid]));
  }
  const f = (v) => v.toFixed(0);
  for (const [i, p] of programs.entries()) {
    const s = series[i];
    console.log(`${p.name}: RSS ${f(s[0].rss)} → ${f(s.at(-1).rss)} MB (peak ${f(Math.max(...s.map((x) => x.hwm)))}), ` +
      `PSS ${f(s[0].pss)} → ${f(s.at(-1).pss)} MB over ${Math.round((Date.now() - t0) / 1000)} s`);
  }
  for (const p of programs) {
    const infer = p.proc.lines.filter((l) => /camcut: infer_ms_avg/.test(l.line)).at(-1)?.line ?? 'no cut-out report';
    console.log(`${p.name}: ${infer.replace(/^.*camcut: /, 'cut-out ')}`);
  }
  const parts = programs.map((p) => memoryParts(p.proc.child.pid));
  console.log(`PSS by kind, MB (mean of ${programs.length}): ` +
    Object.keys(parts[0]).map((k) => `${k} ${f(mean(parts.map((x) => x[k])))}`).join(', '));
  const late = series.map((s) => s.slice(Math.floor(s.length / 2)));
  console.log(`RSS samples of the second half, MB: ${late.map((s) => s.map((x) => f(x.rss)).join(' ')).join(' | ')}`);
}, { deadlineMs: 240000 + MINUTES * 60000 });
