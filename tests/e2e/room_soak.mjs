// Peers leave and come back again and again: every closed connection gives back its threads,
// descriptors and memory. One program leaves and rejoins every cycle; the other still holds the
// old connection when the new offer comes and rebuilds it (the offer-glare path). Every third
// cycle both leave and enter at once. Both processes are measured with their one peer connected
// and its video arriving, after the warm-up and after the last cycle, against a fixed slack.
// Run by test_room_soak.sh in namespaces of its own (about 50 s of cycles); bench/soak.sh runs it
// for MIRUN_SOAK_MINUTES with a departure every 5 s.
import { readFileSync, readdirSync } from 'node:fs';
import { runChecks, sleep, waitFor } from './room_harness.mjs';

const ROOM = 'SOK234';
const WARMUP = 2;
const MINUTES = Number(process.env.MIRUN_SOAK_MINUTES ?? 0);
const CYCLES = MINUTES > 0 ? Math.floor((MINUTES * 60) / 5) : 20;
// Time in the room with video flowing before the next departure.
const DWELL_MS = 1500;
// A cycle never starts sooner than this after the last one began (0: as soon as the dwell ends).
const PERIOD_MS = MINUTES > 0 ? 5000 : 0;
// A leak costs two stack threads and about sixteen descriptors per cycle; the slack covers
// worker threads and sockets that come and go on their own, far below what twenty cycles add.
const THREAD_SLACK = 8;
const FD_SLACK = 24;
const RSS_SLACK_KB = 50 * 1024;

function usage(pid) {
  const rss = Number(readFileSync(`/proc/${pid}/status`, 'utf8').match(/^VmRSS:\s+(\d+)/m)?.[1] ?? 0);
  return { threads: readdirSync(`/proc/${pid}/task`).length, fds: readdirSync(`/proc/${pid}/fd`).length, rss };
}

await runChecks('reconnect soak', async (room, check) => {
  await room.startService();
  const [a, b] = await room.startPrograms('stayer', 'rejoiner');
  await a.enter(ROOM);
  const idA = await a.userId();
  await room.waitJoined(ROOM, idA);
  await b.enter(ROOM);
  const idB = await b.userId();

  // Up again: the other side's connection is connected and its video track has arrived.
  const upWith = (p, id, since) => Promise.all([
    p.proc.waitLine(new RegExp(`peer connection state peer_id=${id} s=Connected`), { since, timeout: 60000 }),
    p.proc.waitLine(new RegExp(`incoming track peer_id=${id} kind=video`), { since, timeout: 60000 }),
  ]);
  await Promise.all([upWith(a, idB, 0), upWith(b, idA, 0)]);

  const cycle = async (n) => {
    const both = n % 3 === 2;
    const leavers = both ? [a, b] : [b];
    const since = Date.now();
    await Promise.all(leavers.map((p) => p.must('leave_room')));
    await Promise.all(leavers.map((p) => p.waitLobby()));
    await Promise.all(leavers.map((p) => p.enter(ROOM)));
    await Promise.all([upWith(a, idB, since), upWith(b, idA, since)]);
    // The rejoiner decodes the stayer's pictures again before the next departure.
    await b.proc.waitLine(new RegExp(`new remote video \\d+x\\d+ → layer peer:${idA} `), { since, timeout: 60000 });
    await sleep(Math.max(DWELL_MS, PERIOD_MS - (Date.now() - since)));
  };

  for (let n = 0; n < WARMUP; n++) await cycle(n);
  const start = [usage(a.proc.child.pid), usage(b.proc.child.pid)];
  const began = Date.now();
  // A long soak says how memory went along the way, every ten minutes.
  const REPORT_CYCLES = 120;
  for (let n = WARMUP; n < WARMUP + CYCLES; n++) {
    await cycle(n);
    if (MINUTES > 0 && (n - WARMUP + 1) % REPORT_CYCLES === 0) {
      const now = [a, b].map((p) => `${p.name} ${Math.round(usage(p.proc.child.pid).rss / 1024)} MB`).join(', ');
      console.log(`after ${n - WARMUP + 1} cycles (${Math.round((Date.now() - began) / 60000)} min): RSS ${now}`);
    }
  }
  const glare = [a, b].some((p) => p.proc.findLine(/offer glare → PC を作り直して/, began));
  console.log(`${CYCLES} cycles in ${Math.round((Date.now() - began) / 1000)} s, glare rebuild seen: ${glare}`);

  for (const [i, p] of [a, b].entries()) {
    const s = start[i];
    // Closed connections end their threads shortly after the close: wait for them to settle.
    const end = await waitFor(`${p.name}: threads and descriptors back`, () => {
      const u = usage(p.proc.child.pid);
      return u.threads <= s.threads + THREAD_SLACK && u.fds <= s.fds + FD_SLACK ? u : null;
    }, { timeout: 20000 }).catch(() => usage(p.proc.child.pid));
    console.log(`${p.name}: threads ${s.threads} → ${end.threads}, descriptors ${s.fds} → ${end.fds}, ` +
      `RSS ${Math.round(s.rss / 1024)} → ${Math.round(end.rss / 1024)} MB`);
    check(`${p.name}: threads back to their start`, end.threads <= s.threads + THREAD_SLACK, `${s.threads} → ${end.threads}`);
    check(`${p.name}: descriptors back to their start`, end.fds <= s.fds + FD_SLACK, `${s.fds} → ${end.fds}`);
    check(`${p.name}: memory within 50 MB of its start`, end.rss <= s.rss + RSS_SLACK_KB,
      `${Math.round(s.rss / 1024)} → ${Math.round(end.rss / 1024)} MB`);
  }
}, { deadlineMs: MINUTES > 0 ? 120000 + CYCLES * 6000 : 280000 });
