// Two programs in a room across a bed of network namespaces (net_bed.mjs), each publishing a moving
// 720p picture, through the faults of a home connection, one case after another on the same
// connection. What is checked is the mechanism each fault calls for, read from the programs' video
// stats lines and their logs, with the receiving program's preview showing that pictures keep
// coming; how fast belongs to the benchmark (bench/net_bed.sh).
//   outage: alice's link cut both ways for 3 s and restored: pictures come back on the same
//           connection, without a rebuild, each side asking for a keyframe as the stream returns;
//   narrow uplink: alice's uplink narrowed to 2 Mbit/s (a queue of 250 ms), her downlink not: bob's
//           estimate of the path (REMB) bounds her, the rate she sends comes under the link's, and
//           pictures keep coming;
//   loss: 2.5 % loss and 25 ms each way on alice's link: lost packets come back as retransmissions,
//           not as keyframe requests (at most one for every ten retransmissions), the receivers'
//           estimates stay unbounded, and pictures keep coming.
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { MACHINE_SLACK, runChecks, sleep, startSpoutSender, waitFor } from './room_harness.mjs';
import { roomBed } from './net_bed.mjs';
import { PictureWatch, pictureSummary, statsGrowth, videoStats } from './peer_video.mjs';

const ROOM = 'NET234';
const LINK_KBPS = 2000;
// A wait for a picture longer than this is no longer "pictures keep coming" by any measure; the
// faults' own harm on today's transport is several seconds.
const LONGEST_WAIT_MS = 2500 * MACHINE_SLACK;

await runChecks('room across a network bed', async (room, check) => {
  const bed = await roomBed(room);
  const [serviceHost, hostA, hostB] = await Promise.all(['service', 'alice', 'bob'].map((n) => bed.addHost(n)));
  await room.startService({ host: serviceHost });
  const tag = room.work.split('/').pop();
  await Promise.all(['alice', 'bob'].map((n) => startSpoutSender(`${tag}-${n}`, 'Avatar', 1280, 720, 'move')));
  // The stack's trace, in a file of its own, names each candidate it gathers.
  const trace = (name) => join(room.work, `${name}-stack.log`);
  const env = (name) => ({ MIRUN_SHM_NAMESPACE: `${tag}-${name}`, MIRUN_DEBUG_SOURCE: '', GST_DEBUG: 'webrtcbin:7',
    GST_DEBUG_NO_COLOR: '1', GST_DEBUG_FILE: trace(name) });
  const [a, b] = await Promise.all([['alice', hostA], ['bob', hostB]].map(([name, host]) =>
    room.startProgram(name, env(name), { host })));

  // The start-up's own loopback connection traced its candidates before it said it was ready.
  await Promise.all([a, b].map((p) => p.proc.waitLine(/real-time stack prepared/, { timeout: 30000 })));
  const traced = Object.fromEntries([a, b].map((p) => [p.name, readFileSync(trace(p.name)).length]));
  await a.enter(ROOM);
  const idA = await a.userId();
  await room.waitJoined(ROOM, idA);
  await b.enter(ROOM);
  const idB = await b.userId();
  await Promise.all([a.waitPatternAt(`peer:${idB}`, 60000), b.waitPatternAt(`peer:${idA}`, 60000)]);

  // ICE on the bed's interface alone.
  for (const p of [a, b]) {
    const candidates = [...readFileSync(trace(p.name)).subarray(traced[p.name]).toString()
      .matchAll(/ produced ICE candidate .*?candidate:\S+ \d+ (\S+) \d+ (\S+) /g)].map((m) => `${m[1]} ${m[2]}`);
    check(`${p.name} gathers candidates on its bed address only`,
      candidates.length > 0 && candidates.every((c) => c.endsWith(` ${p.host.address}`)), JSON.stringify(candidates));
  }

  const [watchA, watchB] = await Promise.all([PictureWatch.start(a), PictureWatch.start(b)]);
  const directions = [
    { label: 'alice to bob', sender: a, receiver: b, senderId: idA, receiverId: idB, times: watchB.track(`peer:${idA}`) },
    { label: 'bob to alice', sender: b, receiver: a, senderId: idB, receiverId: idA, times: watchA.track(`peer:${idB}`) },
  ];
  for (const d of directions) {
    const moving = await waitFor(`${d.label}: new pictures`, () => d.times.length >= 10, { timeout: 20000 }).catch(() => false);
    const watch = d.receiver === a ? watchA : watchB;
    check(`${d.label}: the picture moves where no other layer covers it`, moving,
      `${d.times.length} pictures on ${watch.ownPixelCount(`peer:${d.senderId}`)} pixels`);
  }
  // Each receiver's stats have begun, so that a case can tell what its fault changed.
  for (const d of directions) {
    await waitFor(`${d.receiver.name}: video stats for ${d.senderId}`, () => videoStats(d.receiver, d.senderId).length > 0,
      { timeout: 10000 }).catch(() => check(`${d.receiver.name} reports video stats`, false));
  }
  const shown = (d, t0, t1 = Date.now()) => pictureSummary(d.times, t0, t1);
  const shownText = (s) => `${s.pictures} pictures, ${s.fps.toFixed(1)}/s, longest wait ${s.longestWaitMs} ms`;
  const keepComing = (d, t0, t1) => {
    const s = shown(d, t0, t1);
    check(`${d.label}: pictures keep coming`, s.pictures > 0 && s.longestWaitMs <= LONGEST_WAIT_MS, shownText(s));
    return s;
  };
  // What alice put on her link (before its rate and loss) over `ms`, in kbit/s.
  const uplinkKbps = async (ms) => {
    const c0 = await hostA.counters();
    await sleep(ms);
    return ((await hostA.counters()).txBytes - c0.txBytes) * 8 / ms;
  };
  const report = [];

  const cases = [
    ['outage', async (name) => {
      const t0 = Date.now();
      await hostA.cut();
      await sleep(3000);
      await hostA.restore();
      const back = Date.now();
      for (const d of directions) {
        const after = await waitFor(`${d.label}: a picture after the outage`, () => d.times.find((t) => t > back),
          { timeout: 20000 }).catch(() => null);
        check(`${name}, ${d.label}: pictures come back`, after !== null);
        report.push(`${name}, ${d.label}: first picture ${after === null ? 'never' : `${after - back} ms`} after the link came back`);
      }
      await sleep(4000);
      for (const d of directions) keepComing(d, Date.now() - 3000, Date.now());
      for (const d of directions) {
        // The keyframe requests sent into the cut never arrived: one goes as the stream returns.
        const asked = d.receiver.proc.findLine(/キーフレーム要求\(PLI\)を送信 .*reason=stream-back/, t0);
        check(`${name}, ${d.label}: a keyframe asked for as the stream returns`, !!asked);
        const rebuilt = d.receiver.proc.findLine(/通常再接続を予約/, t0);
        const states = d.receiver.proc.lines.filter((l) => l.at >= t0 && /peer connection state /.test(l.line))
          .map((l) => l.line.replace(/^.*peer connection state /, ''));
        check(`${name}, ${d.label}: no rebuild of the connection`, !rebuilt, `${rebuilt?.line} states ${JSON.stringify(states)}`);
        // Counts are per connection: a new one would start them again.
        const lines = videoStats(d.receiver, d.senderId);
        const before = lines.filter((l) => l.t < t0).at(-1), latest = lines.at(-1);
        check(`${name}, ${d.label}: the same connection goes on`, before && latest.t > back && latest.recv_packets > before.recv_packets,
          `recv_packets ${before?.recv_packets} before, ${latest?.recv_packets} after`);
      }
    }],

    ['narrow uplink', async (name) => {
      // Above the link's rate first, or bringing it under would show nothing.
      let clean = 0;
      await waitFor(`alice sending above ${LINK_KBPS} kbit/s on a clean link`, async () => (clean = await uplinkKbps(2000)) > LINK_KBPS * 1.05,
        { timeout: 40000, interval: 0 }).catch(() => null);
      check(`${name}: alice sends above the link's rate before`, clean > LINK_KBPS * 1.05, `${clean.toFixed(0)} kbit/s`);
      await hostA.shape({ rateKbps: LINK_KBPS, queueMs: 250 }, 'up');
      const t0 = Date.now();
      const under = (l) => l.sent_kbps < LINK_KBPS;
      const settled = await waitFor(`alice's reported rate under ${LINK_KBPS} kbit/s`, () => {
        const lines = videoStats(a, idB, t0 + 500);
        return lines.length >= 2 && lines.slice(-2).every(under) ? lines.at(-1).t : null;
      }, { timeout: 30000 }).catch(() => null);
      const sent = videoStats(a, idB, t0).map((l) => l.sent_kbps);
      check(`${name}: the rate alice sends comes under the link's ${LINK_KBPS} kbit/s`, settled !== null, `reported ${JSON.stringify(sent)}`);
      // Bob sees the queue on the way to him before it overflows, and says so in his reports. A
      // sender short of CPU may come under the link by itself first and queue only later.
      const bounds = () => b.proc.lines.filter((l) => l.at >= t0 && l.line.includes(`receiver estimate peer_id=${idA} `))
        .map((l) => Number(/kbps=(\d+)/.exec(l.line)[1]));
      const bounded = await waitFor(`bob's estimate under ${LINK_KBPS} kbit/s`, () => bounds().some((k) => k < LINK_KBPS),
        { timeout: 10000 }).catch(() => false);
      check(`${name}: bob's estimate of the path bounds alice under the link`, bounded,
        `bob's estimates ${JSON.stringify(bounds())} kbit/s`);
      const t1 = Date.now();
      const measured = await uplinkKbps(6000);
      const t2 = Date.now();
      // Retransmissions travel the same link: what goes onto it, all told, fits it (with its headers).
      const rtx = statsGrowth(videoStats(a, idB), 'rtx_sent', t1, t2);
      check(`${name}: what alice puts on her link comes under it`, measured <= LINK_KBPS * 1.1,
        `${measured.toFixed(0)} kbit/s, rtx_sent +${rtx}`);
      keepComing(directions[0], t1, t2);
      report.push(`${name}: alice ${clean.toFixed(0)} kbit/s before, reported ${JSON.stringify(sent)}, ` +
        `${measured.toFixed(0)} kbit/s on the link after with rtx_sent +${rtx}; ${shownText(shown(directions[0], t1, t2))}`);
      await hostA.clear();
    }],

    ['loss', async (name) => {
      await hostA.shape({ delayMs: 25, lossPct: 2.5 });
      await sleep(2000);
      const t0 = Date.now();
      await sleep(12000);
      const t1 = Date.now();
      for (const d of directions) {
        const recv = videoStats(d.receiver, d.senderId), sent = videoStats(d.sender, d.receiverId);
        const grew = (lines, field) => statsGrowth(lines, field, t0, t1);
        const rtx = grew(recv, 'rtx_recv'), nacks = grew(recv, 'nack_sent'), lost = grew(recv, 'recv_lost');
        const rtxSent = grew(sent, 'rtx_sent'), pli = grew(recv, 'pli_sent');
        const pliLines = d.receiver.proc.lines.filter((l) => l.at >= t0 && l.at <= t1 &&
          l.line.includes(`キーフレーム要求(PLI)を送信 peer=${d.senderId} `)).length;
        const detail = `rtx_recv +${rtx} nack_sent +${nacks} recv_lost +${lost} rtx_sent +${rtxSent} pli_sent +${pli}, ${pliLines} PLI lines`;
        check(`${name}, ${d.label}: lost packets come back as retransmissions`, rtx > 0 && rtxSent > 0, detail);
        // A loss whose request or retransmission was lost too (one in twenty, at this loss) may
        // still ask for a keyframe; a receiver that mends losses by keyframes asks about once a loss.
        const few = Math.max(2, rtx / 10);
        check(`${name}, ${d.label}: keyframe requests stay near zero`, pli !== null && pli <= few && pliLines <= few, detail);
        // A line that loses packets keeps no queue: the receiver's estimate stays unbounded.
        const bounds = d.receiver.proc.lines.filter((l) => l.at >= t0 && l.at <= t1 &&
          l.line.includes(`receiver estimate peer_id=${d.senderId} `)).map((l) => l.line.replace(/.*receiver estimate /, ''));
        check(`${name}, ${d.label}: loss is not taken for a queue`, bounds.length === 0, JSON.stringify(bounds));
        const s = keepComing(d, t0, t1);
        report.push(`${name}, ${d.label}: ${detail}; ${shownText(s)}`);
      }
      await hostA.clear();
    }],
  ];

  for (const [name, run] of cases) {
    const started = Date.now();
    try {
      await run(name);
    } catch (e) {
      check(name, false, e?.stack ?? e);
      await hostA.restore().catch(() => {});
      await hostA.clear().catch(() => {});
    }
    report.push(`${name}: ${Math.round((Date.now() - started) / 1000)} s`);
  }
  watchA.stop();
  watchB.stop();
  console.log(report.join('\n'));
}, { deadlineMs: 240000 });
