// The room service goes away mid-session and comes back on the same port: both programs retry with
// the back-off and rejoin, while the pictures between them keep flowing peer to peer.
// Then the path between the programs dies until their transports call it failed, and the offering
// side rebuilds the connection: all the while each program keeps the other's layer showing its
// last picture, and what the rebuild cost is logged.
import { execFileSync } from 'node:child_process';
import { Program, lineTime, regionStats, runChecks, sleep, waitFor } from './room_harness.mjs';

const ROOM = 'RCN234';

// Every UDP packet dropped, in this test's own network namespace: the programs' media path (ICE
// runs on loopback UDP here) dies while the room service, the pages and the previews (TCP) stay.
function cutMediaPath(on) {
  const nft = (...args) => execFileSync('nft', args, { stdio: 'pipe' });
  if (!on) return nft('delete', 'table', 'inet', 'mirun_cut');
  nft('add', 'table', 'inet', 'mirun_cut');
  nft('add', 'chain', 'inet', 'mirun_cut', 'out', '{ type filter hook output priority 0 ; }');
  nft('add', 'rule', 'inet', 'mirun_cut', 'out', 'meta', 'l4proto', 'udp', 'drop');
}

// What a program shows of one peer's layer every ~100 ms: whether the layer is there and what its
// middle shows (the moving test pattern changes hue every frame, so a frozen picture keeps its mean).
function watchPeerLayer(p, id) {
  const samples = [];
  let on = true;
  const done = (async () => {
    while (on) {
      const s = await p.state().catch(() => null);  // a program that ended fails the checks, not this loop
      const layer = (s?.layers ?? []).find((l) => l.name === `peer:${id}`);
      const f = p.preview.frame;
      let spot = null;
      if (layer && f) {
        const { x, y, w, h } = layer.rect;
        spot = regionStats(f, (x + w * 0.3) * f.w, (y + h * 0.4) * f.h, (x + w * 0.7) * f.w, (y + h * 0.7) * f.h);
      }
      if (s) samples.push({ at: Date.now(), layer: !!layer, spot, dropouts: s.remote_dropout_frames,
        name: (s.members ?? []).find((m) => m.id === id)?.name ?? null });
      await sleep(100);
    }
  })();
  return { samples, stop: async () => { on = false; await done; } };
}

const showsPicture = (s) => s.layer && s.spot && s.spot.saturatedShare > 0.6;
const sameMean = (a, b) => a.spot && b.spot && a.spot.mean.every((v, i) => Math.abs(v - b.spot.mean[i]) <= 3);

await runChecks('service restart and connection rebuild', async (room, check) => {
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

  // The media path dies. Keying is switched off on the peer layers, so that every hue of the
  // pattern shows (green ones included) and a layer without a picture cannot pass for one.
  const peers = [[a, idB], [b, idA]];
  for (const [p, id] of peers) {
    const idx = (await p.state()).layers.findIndex((l) => l.name === `peer:${id}`);
    await p.must('set_chroma', { idx, on: false });
  }
  const watches = new Map(peers.map(([p, id]) => [p, watchPeerLayer(p, id)]));
  await sleep(1000);
  const cut = Date.now();
  cutMediaPath(true);
  // The path comes back once both transports called it failed, or a few seconds after the first
  // did: back earlier, it would revive the other side's old connection for a moment.
  const failedLine = (p) => p.proc.findLine(/peer connection state peer_id=\S+ s=Failed/, cut);
  try {
    await waitFor('a transport calling the dead path failed', () => failedLine(a) || failedLine(b),
      { timeout: 120000, interval: 100 });
    await waitFor('both transports calling it failed', () => failedLine(a) && failedLine(b),
      { timeout: 5000, interval: 100 }).catch(() => {});
  } finally {
    cutMediaPath(false);
  }
  // The first of the two transports to call the path failed.
  const failedAt = Math.min(...[a, b].map(failedLine).filter(Boolean).map(lineTime));
  const rebuilder = await waitFor('the offering side rebuilding the connection', () =>
    peers.find(([p]) => p.proc.findLine(/通常再接続を予約 peer_id=/, cut)), { timeout: 30000 });
  check('the dead path is repaired by a rebuild', !!rebuilder);
  const [offerer] = rebuilder;
  const closedLine = await offerer.proc.waitLine(/peer connection state peer_id=\S+ s=Closed/, { since: cut, timeout: 30000 });
  const oldClosed = lineTime(closedLine);
  const connected = await Promise.all(peers.map(([p]) =>
    p.proc.waitLine(/peer connection state peer_id=\S+ s=Connected/, { since: closedLine.at, timeout: 30000 })));
  const newConnected = Math.max(...connected.map(lineTime));

  // The first new picture: the hue moves on after the new connection came up (a side whose old
  // connection came back for a moment saw some pictures before; the rebuild froze them again).
  const moved = (s, i) => i > 0 && showsPicture(s[i]) && showsPicture(s[i - 1]) && !sameMean(s[i], s[i - 1]);
  const firstNew = new Map();
  await waitFor('new pictures on both sides after the rebuild', () => peers.every(([p]) => {
    const s = watches.get(p).samples;
    const i = s.findIndex((x, j) => x.at >= newConnected && moved(s, j));
    if (i > 0) firstNew.set(p, s[i]);
    return i > 0;
  }), { timeout: 60000 });
  await sleep(1500);
  for (const w of watches.values()) await w.stop();

  for (const [p, id] of peers) {
    const s = watches.get(p).samples;
    const during = s.filter((x) => x.at >= cut && x.at <= firstNew.get(p).at);
    const gone = during.find((x) => !x.layer);
    check(`${p.name}: the peer layer stays while the connection is rebuilt`, !gone,
      gone ? `gone ${Math.round(gone.at - failedAt)} ms after the failure` : '');
    const blank = during.find((x) => x.layer && !showsPicture(x));
    check(`${p.name}: the layer keeps showing the peer's last picture`, !blank,
      blank ? `${JSON.stringify(blank.spot)} ${Math.round(blank.at - failedAt)} ms after the failure` : '');
    const after = s.filter((x) => x.at > firstNew.get(p).at);
    check(`${p.name}: the new connection's pictures move on the layer`, after.some((x, i) => moved(after, i)));
    const renamed = s.filter((x) => x.at >= cut).find((x) => x.name !== s[0].name);
    check(`${p.name}: the peer keeps its name through the rebuild`, !renamed, renamed ? JSON.stringify(renamed.name) : '');
  }

  // What the rebuild cost, from the old connection's failure to the first new picture.
  const figures = {
    cut_to_failed_ms: Math.round(failedAt - cut),
    // The other side's transport may call the path failed later, or never when it came back in time.
    failed_apart_ms: Object.fromEntries(peers.map(([p]) => {
      const l = failedLine(p);
      return [p.name, l ? Math.round(lineTime(l) - failedAt) : null];
    })),
    rebuild_delay_ms: Number(offerer.proc.findLine(/通常再接続を予約 .*delay_ms=(\d+)/, cut).line.match(/delay_ms=(\d+)/)[1]),
    old_closed_ms: Math.round(oldClosed - failedAt),
    new_connected_ms: Math.round(newConnected - failedAt),
  };
  for (const [p] of peers) {
    const count = (re) => p.proc.lines.filter((l) => l.at >= cut && re.test(l.line)).length;
    const s = watches.get(p).samples.filter((x) => x.at >= cut - 200);
    // The longest run of samples showing one unchanged picture, or none.
    let frozen = 0;
    for (let i = 0, from = 0; i < s.length; i++) {
      if (!(showsPicture(s[i]) && i > 0 && sameMean(s[i], s[i - 1]))) from = i;
      frozen = Math.max(frozen, s[i].at - s[from].at);
    }
    figures[p.name] = {
      role: p === offerer ? 'offering' : 'answering',
      first_new_picture_ms: Math.round(firstNew.get(p).at - failedAt),
      longest_freeze_ms: Math.round(frozen),
      layer_absent_ms: s.filter((x) => x.at <= firstNew.get(p).at && !x.layer).length * 100,
      dropout_frames: s.at(-1).dropouts - s[0].dropouts,
      removals_held: count(/RTC切断（在室中）→ 再構築を待ち/),
      peer_removed_cleanups: count(/RtcStatus::PeerRemoved → cleanup/),
      decoders_started: count(/new remote video /),
      first_keyframes_forced: count(/新しい接続 → 最初のキーフレームをエンコーダへ要求/),
      keyframe_requests_received: count(/PLI 受信 → IDR 要求をエンコーダへ転送/),
      namecards_received: count(/namecard from=/),
      snapshots_received: count(/layout: snapshot recv from=/),
      host_claims: count(/host-claim host_id=/),
    };
  }
  console.log(`rebuild figures: ${JSON.stringify(figures)}`);

  // A removal held back on the answering side ends with the wait: the transport has the peer again,
  // so the peer keeps its layer, its pictures and its name.
  const [answerer, offered] = peers.find(([p]) => p !== offerer);
  if (answerer.proc.findLine(/RTC切断（在室中）→ 再構築を待ち/, cut)) {
    await answerer.proc.waitLine(/再構築待ち終了/, { since: cut, timeout: 40000 });
    await sleep(500);
    await answerer.waitPatternAt(`peer:${offered}`, 10000);
    const members = (await answerer.state()).members ?? [];
    check(`${answerer.name}: the rebuilt peer stays once the wait is over`,
      members.find((m) => m.id === offered)?.name === offerer.name, JSON.stringify(members));
  }
});
