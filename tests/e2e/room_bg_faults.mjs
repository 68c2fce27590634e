// Background videos that go wrong between two programs: a damaged file on the owner's side is
// refused by its hash, a withdrawal or the owner leaving mid-send stops the transfer and leaves
// nothing behind, and a receiver killed mid-transfer starts clean and receives the video again.
import { spawnSync } from 'node:child_process';
import { existsSync, readdirSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { runChecks, sleep, waitFor } from './room_harness.mjs';

const ROOM = 'BGF234';
const POSTER = 'data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8DwHwAFBQIAX8jx0gAAAABJRU5ErkJggg==';

// Noise keeps the clip near a megabyte, some seconds of paced chunks; each colour is another file.
function makeVideo(dir, colour) {
  const out = join(dir, `${colour}.mp4`);
  const r = spawnSync('ffmpeg', ['-nostdin', '-loglevel', 'error', '-y', '-f', 'lavfi', '-i',
    `color=c=${colour}:s=320x180:r=10:d=2`, '-vf', 'noise=alls=60:allf=t', '-c:v', 'libx264', '-qp', '10',
    '-pix_fmt', 'yuv420p', '-g', '10', out]);
  if (r.status !== 0) throw new Error(`ffmpeg: ${r.stderr}`);
  return readFileSync(out);
}

const cacheDir = (p) => join(p.dataDir, 'Mirun', 'bgvideo');
const temps = (p) => (existsSync(cacheDir(p)) ? readdirSync(cacheDir(p)).filter((n) => n.startsWith('tmp-')) : []);
const video = async (p) => (await p.state()).room_bg.video;

await runChecks('room background video faults', async (room, check) => {
  await room.startService();
  const env = { MIRUN_ROOMBG_DEBUG: '1' };
  const a = await room.startProgram('alice', env);
  let b = await room.startProgram('bob', env);
  const clips = Object.fromEntries(['red', 'green', 'blue', 'yellow'].map((c) => [c, makeVideo(room.work, c)]));

  await a.enter(ROOM);
  const idA = await a.userId();
  await room.waitJoined(ROOM, idA);
  // Held back until the owner's file is damaged; the owner reads it when asked.
  await b.must('set_room_bg_recv_policy', { policy: 'confirm' });
  await b.enter(ROOM);
  await b.waitPeerLayer(idA);
  await waitFor('alice is host', async () => (await a.state()).is_host);

  const offer = async (colour) => {
    await a.must('set_my_room_bg_video', { mp4B64: clips[colour].toString('base64'), poster: POSTER });
    return (await video(a)).offered_hash;
  };
  const receiving = (hash) => waitFor(`bob receives ${hash.slice(0, 8)}`, async () => {
    const v = await video(b);
    return v.rx_hash === hash && v.rx_bytes_current > 0 ? v : null;
  }, { timeout: 30000, interval: 100 });

  // A byte flipped in the owner's cached file: every byte arrives, the hash does not match.
  const bad = await offer('red');
  const file = join(cacheDir(a), `${bad}.mp4`);
  const bytes = readFileSync(file);
  bytes[bytes.length >> 1] ^= 0x01;
  writeFileSync(file, bytes);
  await a.must('select_room_bg', { owner: idA });
  await waitFor('bob waits for confirmation', async () => (await b.state()).room_bg.pending_confirm === idA);
  await b.must('confirm_room_bg', { accept: true });
  await b.proc.waitLine(/roombgv: xfer rejected .*e=hash-mismatch/, { timeout: 60000 });
  const rejected = await video(b);
  check('a flipped byte is rejected by its hash', rejected.last_error === 'hash-mismatch' &&
    !existsSync(join(cacheDir(b), `${bad}.mp4`)) && temps(b).length === 0, JSON.stringify(rejected));
  await sleep(2000);
  check('a rejected video is not asked for again', a.proc.lines.filter((l) => /roombgv: req recv/.test(l.line)).length === 1);

  await b.must('set_room_bg_recv_policy', { policy: 'auto' });

  // The owner withdraws its offer mid-send: bob drops what arrived.
  const withdrawn = await offer('green');
  await receiving(withdrawn);
  await a.must('set_my_room_bg', { img: null, source: null, crop: null });
  // The abort on the file channel or the withdrawn offer, whichever comes first, ends it.
  await waitFor('bob drops the transfer', async () => (await video(b)).rx_hash === '', { timeout: 15000 });
  await sleep(1000);
  const afterWithdraw = await video(b);
  check('a withdrawal mid-send leaves nothing', afterWithdraw.rx_hash === '' && !existsSync(join(cacheDir(b), `${withdrawn}.mp4`)) &&
    temps(b).length === 0, JSON.stringify(afterWithdraw));

  // Bob killed mid-transfer, with a half-written file as a write interrupted by the kill would leave.
  const killed = await offer('blue');
  await a.must('select_room_bg', { owner: idA });
  await receiving(killed);
  b.proc.child.kill('SIGKILL');
  await waitFor('bob is gone', () => b.proc.exited, { timeout: 10000 });
  writeFileSync(join(cacheDir(b), 'tmp-1-1-rx.mp4'), Buffer.alloc(4096));
  b = await room.startProgram('bob', env, { restartOf: b });
  await waitFor('the restarted bob swept its temporary files', () => temps(b).length === 0, { timeout: 10000 });
  check('no partial file after the restart', !existsSync(join(cacheDir(b), `${killed}.mp4`)));
  await b.enter(ROOM);
  await waitFor('the restarted bob caches the video', () => existsSync(join(cacheDir(b), `${killed}.mp4`)), { timeout: 60000 });
  check('the restarted bob receives the video whole', readFileSync(join(cacheDir(b), `${killed}.mp4`)).equals(
    readFileSync(join(cacheDir(a), `${killed}.mp4`))) && temps(b).length === 0);

  // The owner leaves mid-send: bob forgets the transfer and its request.
  const left = await offer('yellow');
  await receiving(left);
  await a.must('leave_room');
  const gone = await waitFor('bob forgets the transfer', async () => {
    const v = await video(b);
    return v.rx_hash === '' ? v : null;
  }, { timeout: 20000 });
  await sleep(1000);
  check('the owner leaving leaves nothing', !existsSync(join(cacheDir(b), `${left}.mp4`)) && temps(b).length === 0,
    JSON.stringify(gone));
}, { deadlineMs: 240000 });
