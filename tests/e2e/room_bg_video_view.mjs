// A host's background video on programs that compose on the CPU, as this machine does by default
// (its only renderer is a software one), seen the way a streamer's software sees it. The host
// offers and chooses a video whose first second is red and second blue; it loops on the host's
// stage. The member runs in its desktop window on an X server of the test's own, in stream mode
// from its start: its "Mirun Out" loops the video behind the layers, and the stream view, read as
// window capture reads it (XComposite and MIT-SHM), shows that canvas. Neither program warns of a
// GPU device the CPU path does not use.
import { spawnSync, execFileSync } from 'node:child_process';
import { mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { Proc, runChecks, sleep, waitFor } from './room_harness.mjs';
import { XDisplay } from './x_display.mjs';

const build = process.env.MIRUN_TEST_BUILD_DIR;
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

function readPam(file) {
  const buf = readFileSync(file);
  const end = buf.indexOf('ENDHDR\n');
  const head = buf.subarray(0, end).toString();
  return { w: Number(/WIDTH (\d+)/.exec(head)[1]), h: Number(/HEIGHT (\d+)/.exec(head)[1]), rgba: buf.subarray(end + 7) };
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
  const dir = join(room.work, 'member');
  mkdirSync(join(dir, 'data', 'Mirun'), { recursive: true });
  const memberId = 'a0b1c2d3';
  writeFileSync(join(dir, 'data', 'Mirun', 'user_id'), memberId);
  const ns = `${room.work.split('/').pop()}-member`;
  const env = {
    ...process.env, DISPLAY: display, LOCALAPPDATA: join(dir, 'data'), XDG_DATA_HOME: join(dir, 'xdg'),
    MIRUN_SHM_NAMESPACE: ns, MIRUN_ICE_LOOPBACK: '1',
    MIRUN_SIGNAL_BASE: `http://127.0.0.1:${room.servicePort}`, MIRUN_DEBUG_SOURCE: 'synthetic', MIRUN_NO_ANALYTICS: '1',
    MIRUN_FAKE_MIC: '0@0', MIRUN_LOG: 'info', MIRUN_ROOMBG_DEBUG: '1', MIRUN_AUTOJOIN: '1', MIRUN_ROOM: ROOM,
    MIRUN_NAME: 'member', MIRUN_STREAM_MODE: '1',
  };
  // No instance name: the outputs keep the names a streamer's software looks for.
  for (const k of ['MIRUN_SHELL', 'MIRUN_INSTANCE', 'WAYLAND_DISPLAY', 'MIRUN_GPU', 'MIRUN_GPU_SOFTWARE']) delete env[k];
  const member = new Proc('member', join(build, 'mirun'), [], env, join(dir, 'program.log'));
  room.programs.push({ name: 'member', proc: member });  // stopped with the room, its log in the report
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

  // The member's "Mirun Out": the same loop.
  const grabOut = () => {
    const file = join(room.work, 'out.pam');
    execFileSync(join(build, 'mirun_spout_probe'), ['grab', 'Mirun Out', file], { env: { ...process.env, MIRUN_SHM_NAMESPACE: ns } });
    return readPam(file);
  };
  await loopsTheVideo('the member\'s "Mirun Out"', grabOut);
  check('the member\'s "Mirun Out" shows the video', true);

  // The stream view as window capture reads it: the canvas, stretched to the view. The two reads
  // are a moment apart, so a pair that straddles a change of colour is read again.
  const grabView = () => {
    const file = join(room.work, 'view.pam');
    execFileSync(join(build, 'mirun_window_probe'), ['grab', 'Mirun Stream View', file], { env: { ...process.env, DISPLAY: display } });
    return readPam(file);
  };
  let last = null;
  const matched = { red: false, blue: false };
  await waitFor('the stream view shows the canvas in both colours', () => {
    const view = grabView(), canvas = grabOut();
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
