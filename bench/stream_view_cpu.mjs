// What the stream view and a room-background video cost a program that composes on the CPU (the
// default where the only renderer is a software one), run by stream_view_cpu.sh. A host in the
// browser shell and a member in its desktop window on an X server of the bench's own (with a
// compositing manager, so the overlay opens as on a desktop) share a room; the member is measured
// from /proc over STREAM_VIEW_CPU_SECONDS (default 20) four times: in the room, in stream mode
// (the view and the overlay open), in stream mode with the host's 1920 x 1080, 30 fps video behind
// the layers, and with the video but without stream mode. The video's cost per frame drawn is the
// difference it makes divided by its frame rate (the compositor draws every frame at 30 ticks a
// second), decoding included.
import { spawn, spawnSync } from 'node:child_process';
import { readFileSync } from 'node:fs';
import { loadavg } from 'node:os';
import { join } from 'node:path';
import { startDesktopProgram } from '../tests/e2e/desktop_program.mjs';
import { runChecks, sleep, waitFor } from '../tests/e2e/room_harness.mjs';
import { XDisplay } from '../tests/e2e/x_display.mjs';

const seconds = Number(process.env.STREAM_VIEW_CPU_SECONDS ?? 20);
const CLK_TCK = 100;
const SETTLE_MS = 4000;
const FPS = 30;
const ROOM = 'VIEWCP';
const MEMBER_ID = 'b0c1d2e3';
const ticks = (pid) => {
  const f = readFileSync(`/proc/${pid}/stat`, 'utf8').split(') ')[1].split(' ');
  return Number(f[11]) + Number(f[12]);
};

await runChecks('stream view CPU benchmark', async (room, check) => {
  const x = new XDisplay();
  room.cleanups.push(async () => x.stop());
  await room.startService();
  const display = await x.start();
  const cm = spawn('xcompmgr', [], { env: { ...process.env, DISPLAY: display }, stdio: 'ignore' });
  x.started.push(cm);
  const host = await room.startProgram('host', { MIRUN_ROOMBG_DEBUG: '1' });
  await host.enter(ROOM);
  const hostId = await host.userId();
  await room.waitJoined(ROOM, hostId);
  await waitFor('the host is host', async () => (await host.state()).is_host);

  let member = null;
  const startMember = async (streamMode) => {
    if (member) await member.proc.stop();
    const since = Date.now();
    member = startDesktopProgram(room, { display, name: 'member', userId: MEMBER_ID, code: ROOM,
      env: { MIRUN_ROOMBG_DEBUG: '1', ...(streamMode ? { MIRUN_STREAM_MODE: '1' } : {}) } });
    await room.waitJoined(ROOM, MEMBER_ID, since, 120000);
    await host.waitPeerLayer(MEMBER_ID);
    if (streamMode) await member.proc.waitLine(/stream view: opened/, { timeout: 60000 });
  };
  const rows = [];
  const measure = async (what) => {
    await sleep(SETTLE_MS);
    const pids = [member.proc.child.pid, host.proc.child.pid];
    const t0 = Date.now(), before = pids.map(ticks);
    await sleep(seconds * 1000);
    const s = (Date.now() - t0) / 1000;
    const [m, h] = pids.map((p, i) => ((ticks(p) - before[i]) / CLK_TCK / s) * 100);
    rows.push({ what, member: m, host: h, load: loadavg()[0] });
    console.log(`${what}: member ${m.toFixed(1)} %, host ${h.toFixed(1)} % of one core over ${s.toFixed(0)} s; ` +
      `load average ${loadavg()[0].toFixed(1)}`);
    return m;
  };

  await startMember(false);
  check('the member composes on the CPU', !!member.proc.findLine(/CPU 合成へ/));
  const inRoom = await measure('in the room');
  await startMember(true);
  check('the overlay opened', !member.proc.findLine(/stream overlay: open failed/));
  const viewOpen = await measure('stream mode (view and overlay)');

  const clip = join(room.work, 'bg.mp4');
  const r = spawnSync('ffmpeg', ['-nostdin', '-loglevel', 'error', '-y', '-f', 'lavfi', '-i',
    `testsrc2=s=1920x1080:r=${FPS}:d=10`, '-vf', 'noise=alls=20:allf=t', '-c:v', 'libx264', '-preset', 'veryfast',
    '-b:v', '6000k', '-maxrate', '6000k', '-bufsize', '2000k', '-pix_fmt', 'yuv420p', clip]);
  check('ffmpeg made the clip', r.status === 0, String(r.stderr));
  const poster = 'data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8DwHwAFBQIAX8jx0gAAAABJRU5ErkJggg==';
  await host.must('set_my_room_bg_video', { mp4B64: readFileSync(clip).toString('base64'), poster });
  await host.must('select_room_bg', { owner: hostId });
  await member.proc.waitLine(/roombgv: play start \(decoder=sw\)/, { timeout: 120000 });
  const viewVideo = await measure('stream mode with the video');
  await startMember(false);
  await member.proc.waitLine(/roombgv: play start \(decoder=sw\)/, { timeout: 60000 });
  const video = await measure('the video without stream mode');

  const perFrame = (withVideo, without) => (((withVideo - without) / 100) * 1000) / FPS;
  console.log(`stream view and overlay: +${(viewOpen - inRoom).toFixed(1)} % of one core`);
  console.log(`video, per frame drawn (decoded, scaled, composed): ${perFrame(video, inRoom).toFixed(2)} ms without the view, ` +
    `${perFrame(viewVideo, viewOpen).toFixed(2)} ms with it`);
  check('every phase measured', rows.length === 4 && rows.every((w) => Number.isFinite(w.member)));
}, { deadlineMs: 600000 });
