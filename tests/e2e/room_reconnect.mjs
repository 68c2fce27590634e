// The room service goes away mid-session and comes back on the same port: both programs retry with
// the back-off and rejoin, while the pictures between them keep flowing peer to peer.
import { Program, runChecks, sleep, waitFor } from './room_harness.mjs';

const ROOM = 'RCN234';

await runChecks('service restart', async (room, check) => {
  await room.startService();
  const [a, b] = await room.startPrograms('alice', 'bob');
  await a.enter(ROOM);
  const idA = await a.userId();
  await room.waitJoined(ROOM, idA);
  await b.enter(ROOM);
  const idB = await b.userId();
  await a.waitPeerLayer(idB);
  await b.waitPeerLayer(idA);
  await a.waitPatternAt(`peer:${idB}`, 40000);
  await b.waitPatternAt(`peer:${idA}`, 40000);

  const down = Date.now();
  await room.stopService();
  for (const p of [a, b]) {
    await p.proc.waitLine(/WS切断 → 再接続へ/, { since: down, timeout: 30000 });
    await p.proc.waitLine(/WS切断 → \d+ms 後に再接続（試行 \d+\/\d+）/, { since: down, timeout: 30000 });
  }
  check('both see the drop and schedule a retry', true);

  // While the service is away the peer layers stay and keep showing fresh pictures.
  for (const [p, id] of [[a, idB], [b, idA]]) {
    const framesBefore = p.preview.frames;
    await p.waitPatternAt(`peer:${id}`, 20000);
    await sleep(1000);
    check(`${p.name}: peer layer kept while the service is down`,
      Program.peerLayers(await p.state()).some((l) => l.name === `peer:${id}`));
    check(`${p.name}: preview frames keep coming`, p.preview.frames > framesBefore, `${framesBefore} → ${p.preview.frames}`);
  }
  const failedRetry = await waitFor('a retry that fails while the service is down', () =>
    a.proc.findLine(/WS 再接続失敗 → 次のバックオフへ/, down) || b.proc.findLine(/WS 再接続失敗 → 次のバックオフへ/, down),
  { timeout: 30000 });
  check('a retry meets the closed port', !!failedRetry);

  const up = Date.now();
  await room.startService();
  for (const [p, id] of [[a, idA], [b, idB]]) {
    await p.proc.waitLine(/WS 再接続成功/, { since: up, timeout: 60000 });
    await room.waitJoined(ROOM, id, up);
  }
  check('both rejoin the restarted service', true);

  // The back-off grows: the second scheduled delay of one drop is longer than the first.
  const delays = a.proc.lines.filter((l) => l.at >= down && /WS切断 → (\d+)ms 後に再接続/.test(l.line))
    .map((l) => Number(l.line.match(/WS切断 → (\d+)ms/)[1]));
  check('the delays back off', delays.length < 2 || delays[1] > delays[0], JSON.stringify(delays));

  await a.waitPatternAt(`peer:${idB}`, 20000);
  await b.waitPatternAt(`peer:${idA}`, 20000);
  check('video continues after the rejoin', true);
  check('the peers stay in one session', Program.peerLayers(await a.state()).length === 1 &&
    Program.peerLayers(await b.state()).length === 1);
});
