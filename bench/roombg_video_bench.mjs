// Background-video transfer and playback on loopback, run by roombg_video_bench.sh: the transfer
// time of a file of nearly 8,000,000 bytes against the pacing cap of 409,600 bytes a second, the
// time from the sender's end message to the file being stored on the receiver, and the frame rate
// and largest frame gap of looping 1920x1080 playback, sampled until the clip has wrapped once.
import { spawnSync } from 'node:child_process';
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { lineTime, runChecks, sleep, waitFor } from '../tests/e2e/room_harness.mjs';

await runChecks('background video benchmark', async (room, check) => {
  await room.startService();
  const env = { MIRUN_ROOMBG_DEBUG: '1' };
  const a = await room.startProgram('alice', env);
  const b = await room.startProgram('bob', env);
  const out = join(room.work, 'bg.mp4');
  const r = spawnSync('ffmpeg', ['-nostdin', '-loglevel', 'error', '-y', '-f', 'lavfi', '-i',
    'testsrc2=s=1920x1080:r=30:d=10', '-vf', 'noise=alls=20:allf=t', '-c:v', 'libx264', '-preset', 'veryfast',
    '-b:v', '6000k', '-maxrate', '6000k', '-bufsize', '2000k', '-pix_fmt', 'yuv420p', out]);
  check('ffmpeg made the clip', r.status === 0, String(r.stderr));
  const mp4 = readFileSync(out);
  await a.enter('BENCHV');
  const idA = await a.userId();
  await room.waitJoined('BENCHV', idA);
  await b.enter('BENCHV');
  await a.waitPeerLayer(await b.userId());
  await waitFor('alice is host', async () => (await a.state()).is_host);
  const poster = 'data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8DwHwAFBQIAX8jx0gAAAABJRU5ErkJggg==';
  await a.must('set_my_room_bg_video', { mp4B64: mp4.toString('base64'), poster });
  await waitFor('bob holds the candidate', async () => (await b.state()).room_bg.candidates === 1);
  await a.must('select_room_bg', { owner: idA });
  const begin = await b.proc.waitLine(/roombgv: xfer begin from=.* size=(\d+)/, { timeout: 30000 });
  const size = Number(begin.line.match(/size=(\d+)/)[1]);
  const sent = await a.proc.waitLine(/roombgv: xfer end \(tx\)/, { timeout: 120000 });
  const stored = await b.proc.waitLine(/roombgv: xfer end from=/, { timeout: 30000 });
  const seconds = (lineTime(sent) - lineTime(begin)) / 1000;
  const cap = size / 409600;
  console.log(`transfer: ${size} bytes in ${seconds.toFixed(2)} s (cap ${cap.toFixed(2)} s, ${((seconds / cap - 1) * 100).toFixed(1)} % over)`);
  console.log(`end message to stored: ${lineTime(stored) - lineTime(sent)} ms`);
  const v0 = await waitFor('bob plays', async () => {
    const v = (await b.state()).room_bg.video;
    return v.frames > 0 ? v : null;
  }, { timeout: 30000 });
  // Sampled for at least 12 s and until the clip has wrapped once: a player slower than the clip's
  // 30 frames a second needs longer than the clip's 10 s to reach its end.
  const clipFrames = 300;
  const t0 = Date.now();
  let v1;
  do {
    await sleep(1000);
    v1 = (await b.state()).room_bg.video;
  } while ((v1.loops < 1 || Date.now() - t0 < 12000) && Date.now() - t0 < 150000);
  const ms = Date.now() - t0;
  const fps = ((v1.frames - v0.frames) * 1000) / ms;
  console.log(`1080p playback: ${fps.toFixed(1)} frames/s over ${(ms / 1000).toFixed(1)} s, ` +
    `${v1.frames} frames shown of a ${clipFrames}-frame clip, loops ${v1.loops}, largest gap ${v1.max_gap_ms} ms`);
  check('it played', v1.frames > v0.frames);
  check('it looped', v1.loops >= 1, `${v1.frames} frames shown`);
}, { deadlineMs: 300000 });
