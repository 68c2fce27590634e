// CPU of each of two default programs in one room (the harness's synthetic source), measured from
// /proc over ROOM_CPU_SECONDS (default 30) once both show each other; run by room_cpu.sh. Prints
// the compositing path the programs chose, since a software renderer sends them to the CPU path.
import { readFileSync } from 'node:fs';
import { loadavg } from 'node:os';
import { runChecks, sleep } from '../tests/e2e/room_harness.mjs';

const seconds = Number(process.env.ROOM_CPU_SECONDS ?? 30);
const CLK_TCK = 100;
const SETTLE_MS = 5000;
const ticks = (pid) => {
  const f = readFileSync(`/proc/${pid}/stat`, 'utf8').split(') ')[1].split(' ');
  return Number(f[11]) + Number(f[12]);
};

await runChecks('room CPU benchmark', async (room, check) => {
  await room.startService();
  const [a, b] = await room.startPrograms('alice', 'bob');
  await a.enter('CPUTWO');
  await room.waitJoined('CPUTWO', await a.userId());
  await b.enter('CPUTWO');
  await a.waitPeerLayer(await b.userId());
  await b.waitPeerLayer(await a.userId());
  await sleep(SETTLE_MS);
  const pids = [a.proc.child.pid, b.proc.child.pid];
  const t0 = Date.now(), before = pids.map(ticks);
  await sleep(seconds * 1000);
  const s = (Date.now() - t0) / 1000;
  const cpu = pids.map((p, i) => ((ticks(p) - before[i]) / CLK_TCK / s) * 100);
  const path = a.proc.findLine(/CPU 合成へ|GPU 合成/)?.line.replace(/^.*?mirun_app::compositor: /, '') ?? 'GPU path';
  console.log(`CPU % of one core per program: ${cpu.map((c) => c.toFixed(1)).join(' ')} over ${s.toFixed(0)} s; ` +
    `load average ${loadavg()[0].toFixed(1)}; path: ${path}`);
  check('both programs measured', cpu.every(Number.isFinite));
});
