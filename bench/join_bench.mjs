// Join time and host hand-over on loopback with two programs, run by join_bench.sh. Per round:
// join_room on the second program to the first decoded remote frame (the later of the two
// programs); the same from that program's session start, which leaves out the lobby-idle wait;
// and the host's leave_room to the other program's promotion.
import { lineTime, runChecks, waitFor } from '../tests/e2e/room_harness.mjs';

const rounds = Number(process.env.JOIN_BENCH_ROUNDS ?? 3);
const FIRST_FRAME = /receive: 最初の(HW )?デコード(フレーム|テクスチャ)/;
const median = (xs) => [...xs].sort((p, q) => p - q)[Math.floor(xs.length / 2)];

await runChecks('join benchmark', async (room, check) => {
  await room.startService();
  const [a, b] = await room.startPrograms('alice', 'bob');
  const rows = [];
  for (let i = 0; i < rounds; i++) {
    const code = `BENCH${'23456789'[i % 8]}`;
    const since = Date.now();
    await a.enter(code);
    const idA = await a.userId();
    await room.waitJoined(code, idA, since);
    const t0 = Date.now();
    await b.enter(code);
    const start = await b.proc.waitLine(/joining room room=/, { since: t0, timeout: 30000 });
    const frames = await Promise.all([a, b].map((p) => p.proc.waitLine(FIRST_FRAME, { since: t0, timeout: 60000 })));
    const t1 = Math.max(...frames.map(lineTime));
    const idB = await b.userId();

    const t2 = Date.now();
    await a.must('leave_room');
    const seen = await waitFor('bob becomes host', async () => ((await b.state()).host_id === idB ? Date.now() : null),
      { timeout: 30000, interval: 20 });
    const promoted = b.proc.findLine(/自分が新ホストに昇格/, t2);
    rows.push({ joinMs: t1 - t0, sessionToFrameMs: t1 - lineTime(start), handoverMs: (promoted ? lineTime(promoted) : seen) - t2 });
    console.log(`round ${i + 1}${i === 0 ? ' (first join: transport prepared)' : ''}: ` +
      `join_room→first remote frame ${rows[i].joinMs} ms, session start→first frame ${rows[i].sessionToFrameMs} ms, ` +
      `host leave→new host ${rows[i].handoverMs} ms`);
    await b.must('leave_room');
    await b.waitLobby();
  }
  for (const key of ['joinMs', 'sessionToFrameMs', 'handoverMs'])
    console.log(`median ${key}: ${median(rows.map((r) => r[key]))} ms over ${rows.length} rounds`);
  check('all rounds measured', rows.length === rounds);
}, { deadlineMs: 120000 + rounds * 90000 });
