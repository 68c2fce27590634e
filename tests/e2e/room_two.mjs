// Two programs meet in one room: each lists the other as a "peer:" layer and shows its test
// pattern there in the preview; the first into the empty room is its host on both sides. On a
// software renderer alice composes on the CPU and says so, while bob is forced onto the GPU path.
import { Program, runChecks, waitFor } from './room_harness.mjs';

const ROOM = 'TWO234';

await runChecks('room of two', async (room, check) => {
  await room.startService();
  const [a, b] = await Promise.all([room.startProgram('alice'), room.startProgram('bob', { MIRUN_GPU_SOFTWARE: '1' })]);

  const joinedA = await a.join(ROOM);
  check('join_room accepted', !('err' in joinedA), JSON.stringify(joinedA));
  const idA = await a.userId();
  await room.waitJoined(ROOM, idA);
  check('join_room accepted', !('err' in (await b.join(ROOM))));
  const idB = await b.userId();
  check('user ids differ', idA !== idB, `${idA} ${idB}`);

  await a.waitPeerLayer(idB);
  await b.waitPeerLayer(idA);
  check('each lists the other', true);

  await a.waitPatternAt(`peer:${idB}`, 40000);
  await b.waitPatternAt(`peer:${idA}`, 40000);
  check('each preview shows the other picture', true);

  // The first participant of an empty room holds the role, and both sides say so.
  const hosts = await waitFor('both agree on the host', async () => {
    const [sa, sb] = [await a.state(), await b.state()];
    return sa.host_id && sa.host_id === sb.host_id ? [sa, sb] : null;
  });
  check('fresh room host is the first in', hosts[0].host_id === idA, JSON.stringify(hosts.map((s) => s.host_id)));
  check('is_host only on the host', hosts[0].is_host === true && hosts[1].is_host === false);

  // The forced program tells whether this machine's renderer is a software one.
  const gpuLine = (p) => p.proc.findLine(/環境情報 GPU: /)?.line ?? '';
  const software = gpuLine(b).endsWith('（ソフトウェア描画・MIRUN_GPU_SOFTWARE=1 で GPU 合成）');
  check('the switch keeps the GPU path', !!b.proc.findLine(/GPU 合成 有効（既定 ON/), gpuLine(b));
  if (software) {
    check('a software renderer composes on the CPU and says so',
      !!a.proc.findLine(/GPU 合成 無効（ソフトウェア描画 .+）→ CPU 合成へ（MIRUN_GPU_SOFTWARE=1 で GPU 合成）/) &&
      !a.proc.findLine(/GPU 合成 有効/) && gpuLine(a).endsWith('（ソフトウェア描画 → CPU 合成）'), gpuLine(a));
  } else {
    check('a hardware renderer keeps the GPU path', !!a.proc.findLine(/GPU 合成 有効（既定 ON/), gpuLine(a));
  }
});
