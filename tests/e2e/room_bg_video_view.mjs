// A host's background video on programs that compose on the CPU, as this machine does by default
// (its only renderer is a software one), seen the way a streamer's software sees it. The host
// offers and chooses a video whose first second is red and second blue; it loops on the host's
// stage. The member runs in its desktop window on an X server of the test's own, in stream mode
// from its start: its "Mirun Out" loops the video behind the layers, and the stream view, read as
// window capture reads it (XComposite and MIT-SHM), shows that canvas. Neither program warns of a
// GPU device the CPU path does not use.
import { spawnSync } from 'node:child_process';
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { grabOut, grabWindow, startDesktopProgram } from './desktop_program.mjs';
import { runChecks, sleep, waitFor } from './room_harness.mjs';
import { XDisplay } from './x_display.mjs';

const ROOM = 'VBG234';
const RED = [208, 32, 32];
const BLUE = [32, 64, 208];
const NO_DEVICE = /gpu_device 未セット/;

function makeVideo(dir) {
  const out = join(dir, 'bg.mp4');
  const r = spawnSync('ffmpeg', ['-nostdin', '-loglevel', 'error', '-y', '-f', 'lavfi', '-i',
    'color=c=0xd02020:s=320x180:r=15:d=1[a];color=c=0x2040d0:s=320x180:r=15:d=1[b];[a][b]concat=n=2:v=1:a=0[out0]',
    '-c:v', 'libx264', '-pix_fmt', 'yuv420p', '-g', '15', out]);
  if (r.status !== 0) throw new Error(`ffmpeg: ${r.stderr}`);
  return readFileSync(out);
}

// The share of a picture's pixels (every 4th row and column) showing each video colour.
function videoShares(f) {
  let n = 0, red = 0, blue = 0;
  const near = (i, c) => c.every((v, k) => Math.abs(f.rgba[i + k] - v) <= 16);
  for (let y = 0; y < f.h; y += 4)
    for (let x = 0; x < f.w; x += 4, n++) {
      const i = (y * f.w + x) * 4;
      if (near(i, RED)) red++;
      else if (near(i, BLUE)) blue++;
    }
  return { red: red / n, blue: blue / n };
}

// Waits until pictures from `grab` have shown each video colour over most of the canvas.
function loopsTheVideo(what, grab) {
  const seen = { red: 0, blue: 0 };
  return waitFor(`${what} loops the video`, () => {
    const f = grab();
    const s = f ? videoShares(f) : { red: 0, blue: 0 };
    for (const c of ['red', 'blue']) seen[c] = Math.max(seen[c], s[c]);
    return seen.red > 0.5 && seen.blue > 0.5 ? seen : null;
  }, { timeout: 20000, interval: 100 });
}

// Samples of the view (stretched over the canvas by the nearest pixel) whose colour is not the
// canvas's there.
function viewMismatch(view, canvas) {
  let n = 0, off = 0;
  for (let y = 1; y < view.h; y += 6)
    for (let x = 1; x < view.w; x += 6, n++) {
      const sx = Math.floor(((2 * x + 1) * canvas.w) / (2 * view.w)), sy = Math.floor(((2 * y + 1) * canvas.h) / (2 * view.h));
      const v = (y * view.w + x) * 4, c = (sy * canvas.w + sx) * 4;
      if ([0, 1, 2].some((k) => Math.abs(view.rgba[v + k] - canvas.rgba[c + k]) > 3)) off++;
    }
  return off / n;
}

await runChecks('room background video on the CPU path', async (room, check) => {
  const x = new XDisplay();
  room.cleanups.push(async () => x.stop());
  await room.startService();
  const display = await x.start();
  const host = await room.startProgram('host', { MIRUN_ROOMBG_DEBUG: '1' });
  check('the host composes on the CPU', !!host.proc.findLine(/CPU 合成へ/), host.proc.tail(5));
  await host.enter(ROOM);
  const hostId = await host.userId();
  await room.waitJoined(ROOM, hostId);
  await waitFor('the host is host', async () => (await host.state()).is_host);

  // The member: its desktop window, in the room and in stream mode from the start.
  const memberId = 'a0b1c2d3';
  const m = startDesktopProgram(room, { display, name: 'member', userId: memberId, code: ROOM,
    env: { MIRUN_ROOMBG_DEBUG: '1', MIRUN_STREAM_MODE: '1' } });
  const member = m.proc;
  await room.waitJoined(ROOM, memberId, 0, 120000);
  check('the member composes on the CPU', !!member.findLine(/CPU 合成へ/));
  await member.waitLine(/stream view: opened w=1280 h=720/, { timeout: 60000 });

  await host.must('set_my_room_bg_video', { mp4B64: makeVideo(room.work).toString('base64'),
    poster: 'data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8DwHwAFBQIAX8jx0gAAAABJRU5ErkJggg==' });
  await host.must('select_room_bg', { owner: hostId });
  await member.waitLine(/roombgv: play start \(decoder=sw\)/, { timeout: 60000 });

  // The host's stage: the backdrop is the video, first one colour, then the other.
  const preview = await host.openPreview();
  await loopsTheVideo('the host\'s stage', () => preview.frame);
  check('the host\'s stage shows the video', true);
  // What the page's "still picture until the video arrives" note waits for.
  const v = (await host.state()).room_bg.video;
  check('the host plays what it chose', v.playing_hash !== '' && v.playing_hash === v.selected_hash, JSON.stringify(v));

  // The member's "Mirun Out": the same loop.
  const out = () => grabOut(m, join(room.work, 'out.pam'));
  await loopsTheVideo('the member\'s "Mirun Out"', out);
  check('the member\'s "Mirun Out" shows the video', true);

  // The stream view as window capture reads it: the canvas, stretched to the view. The two reads
  // are a moment apart, so a pair that straddles a change of colour is read again.
  let last = null;
  const matched = { red: false, blue: false };
  await waitFor('the stream view shows the canvas in both colours', () => {
    const view = grabWindow(m, 'Mirun Stream View', join(room.work, 'view.pam')), canvas = out();
    const off = viewMismatch(view, canvas), s = videoShares(view);
    last = { off, view: `${view.w}x${view.h}`, ...s };
    if (off < 0.02 && view.w > 600) {
      if (s.red > 0.5) matched.red = true;
      if (s.blue > 0.5) matched.blue = true;
    }
    return matched.red && matched.blue ? last : null;
  }, { timeout: 30000, interval: 100 });
  check('the stream view shows the canvas', true, JSON.stringify(last));

  // Both decoded each other's video and published their own: no word of a GPU device.
  for (const p of [member, host.proc])
    check(`${p.name} decodes and publishes`, !!p.findLine(/decode pipeline/) && !!p.findLine(/送信パイプライン起動 完了/));
  await sleep(500);
  check('no warning of a missing GPU device', !member.findLine(NO_DEVICE) && !host.proc.findLine(NO_DEVICE),
    (member.findLine(NO_DEVICE) ?? host.proc.findLine(NO_DEVICE))?.line ?? '');
}, { deadlineMs: 180000 });
