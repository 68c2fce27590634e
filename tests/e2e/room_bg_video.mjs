// Two programs share a room background with a looping video: the owner offers poster and video,
// the host (the owner) selects it, the other program fetches the file over the file channel under
// its receive policy, verifies and caches it, and both loop it behind their layers.
import { spawnSync } from 'node:child_process';
import { existsSync, readdirSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import { regionStats, runChecks, sleep, waitFor } from './room_harness.mjs';

const ROOM = 'BGV234';
const CHUNK = 16384;

// A 2 s clip whose hue turns all the time, so a background pixel changes from frame to frame; the
// noise makes it some hundred kilobytes, a few dozen chunks.
function makeVideo(dir) {
  const out = join(dir, 'bg.mp4');
  const r = spawnSync('ffmpeg', ['-nostdin', '-loglevel', 'error', '-y', '-f', 'lavfi', '-i',
    'color=c=red:s=320x180:r=15:d=2', '-vf', 'hue=H=2*PI*t,noise=alls=30:allf=t', '-c:v', 'libx264', '-qp', '12', '-pix_fmt', 'yuv420p', '-g', '15', out]);
  if (r.status !== 0) throw new Error(`ffmpeg: ${r.stderr}`);
  return readFileSync(out);
}

// A point of the canvas that no layer covers, as fractions.
function freeSpot(state) {
  const layers = state.layers ?? [];
  for (let y = 0.05; y < 1; y += 0.1)
    for (let x = 0.05; x < 1; x += 0.1)
      if (!layers.some(({ rect: r }) => x >= r.x - 0.03 && x <= r.x + r.w + 0.03 && y >= r.y - 0.03 && y <= r.y + r.h + 0.03))
        return { x, y };
  return null;
}

async function backgroundColour(program) {
  const preview = await program.openPreview();
  const spot = await waitFor(`${program.name}: a spot no layer covers`, async () => freeSpot(await program.state()));
  const f = await waitFor(`${program.name}: a preview frame`, () => preview.frame);
  return regionStats(f, spot.x * f.w - 3, spot.y * f.h - 3, spot.x * f.w + 3, spot.y * f.h + 3).mean;
}

await runChecks('room background video', async (room, check) => {
  await room.startService();
  // A background video plays on the GPU path only, on a software renderer too.
  const env = { MIRUN_ROOMBG_DEBUG: '1', MIRUN_GPU_SOFTWARE: '1' };
  const a = await room.startProgram('alice', env);
  const b = await room.startProgram('bob', env);
  const mp4 = makeVideo(room.work);

  await a.enter(ROOM);
  const idA = await a.userId();
  await room.waitJoined(ROOM, idA);
  await b.must('set_room_bg_recv_policy', { policy: 'confirm' });
  await b.enter(ROOM);
  const idB = await b.userId();
  await a.waitPeerLayer(idB);
  await b.waitPeerLayer(idA);
  await waitFor('alice is host', async () => (await a.state()).is_host);

  // A 1x1 PNG as the poster.
  const poster = 'data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8DwHwAFBQIAX8jx0gAAAABJRU5ErkJggg==';
  await a.must('set_my_room_bg_video', { mp4B64: mp4.toString('base64'), poster });
  const offered = (await a.state()).room_bg.video;
  const hash = offered.offered_hash;
  check('the offer names the cached file', /^[0-9a-f]{64}$/.test(hash) &&
    existsSync(join(a.dataDir, 'Mirun', 'bgvideo', `${hash}.mp4`)), JSON.stringify(offered));
  const size = readFileSync(join(a.dataDir, 'Mirun', 'bgvideo', `${hash}.mp4`)).length;
  await waitFor('bob holds the candidate', async () => (await b.state()).room_bg.candidates === 1);
  await a.must('select_room_bg', { owner: idA });

  // Under "confirm" nothing is asked for until bob says yes.
  await waitFor('bob waits for confirmation', async () => (await b.state()).room_bg.pending_confirm === idA);
  await sleep(3000);
  check('nothing requested before the confirmation', !a.proc.findLine(/roombgv: req recv/) &&
    (await b.state()).room_bg.video.rx_bytes === 0);
  const confirmed = Date.now();
  await b.must('confirm_room_bg', { accept: true });
  const req = await a.proc.waitLine(/roombgv: req recv/, { timeout: 10000 });
  check('the request follows the confirmation at once', req.at - confirmed < 3000, `${req.at - confirmed} ms`);

  const begin = await b.proc.waitLine(/roombgv: xfer begin from=/, { timeout: 30000 });
  const end = await b.proc.waitLine(/roombgv: xfer end from=/, { timeout: 60000 });
  const chunks = Math.ceil(size / CHUNK);
  const took = end.at - begin.at;
  check('the transfer is paced', took >= (chunks - 1) * 40 * 0.9, `${chunks} chunks in ${took} ms`);
  const sb = (await b.state()).room_bg.video;
  check('bob received every byte once', sb.rx_bytes === size && sb.last_error === '', JSON.stringify(sb));
  const cached = join(b.dataDir, 'Mirun', 'bgvideo', `${hash}.mp4`);
  check('bob cached the file under its hash', existsSync(cached) && readFileSync(cached).equals(
    readFileSync(join(a.dataDir, 'Mirun', 'bgvideo', `${hash}.mp4`))));
  check('no temporary file left', !readdirSync(join(b.dataDir, 'Mirun', 'bgvideo')).some((n) => n.startsWith('tmp-')));
  check('alice sent every byte', (await a.state()).room_bg.video.tx_bytes === size);

  for (const p of [a, b]) {
    const playing = await waitFor(`${p.name} loops the video`, async () => {
      const v = (await p.state()).room_bg.video;
      return v.playing_hash === hash && v.decoder === 'sw' && v.loops >= 1 ? v : null;
    }, { timeout: 30000 });
    await sleep(1000);
    const later = (await p.state()).room_bg.video;
    check(`${p.name}: frames keep coming`, later.frames > playing.frames, `${playing.frames} -> ${later.frames}`);
    const colours = [];
    for (let i = 0; i < 4; i++) {
      colours.push(await backgroundColour(p));
      await sleep(400);
    }
    const spread = Math.max(...[0, 1, 2].map((c) => Math.max(...colours.map((x) => x[c])) - Math.min(...colours.map((x) => x[c]))));
    check(`${p.name}: the background behind the layers changes`, spread > 40, JSON.stringify(colours));
  }

  // "block" stops what plays and shows nothing.
  await b.must('set_room_bg_recv_policy', { policy: 'block' });
  await waitFor('bob stopped playing', async () => (await b.state()).room_bg.video.playing_hash === '', { timeout: 10000 });
  check('blocked: nothing plays', true);
}, { deadlineMs: 200000 });
