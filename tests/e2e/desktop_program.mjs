// A program in its desktop window on an X server the caller started, entering a room of the
// caller's room service by itself (MIRUN_AUTOJOIN), with a data folder and shared-memory namespace
// of its own. It has no instance name, so its outputs keep the names streaming software looks for.
// It is stopped with the room, and its log tail is in the room's failure report.
import { execFileSync } from 'node:child_process';
import { mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { Proc } from './room_harness.mjs';

const build = process.env.MIRUN_TEST_BUILD_DIR;

// `userId`: 8 lower-case hex digits, so the caller knows whom the service sees joining.
export function startDesktopProgram(room, { display, name, userId, code, env = {} }) {
  const dir = join(room.work, `desktop-${name}`);
  mkdirSync(join(dir, 'data', 'Mirun'), { recursive: true });
  writeFileSync(join(dir, 'data', 'Mirun', 'user_id'), userId);
  const ns = `${room.work.split('/').pop()}-${name}`;
  const full = {
    ...process.env, DISPLAY: display, LOCALAPPDATA: join(dir, 'data'), XDG_DATA_HOME: join(dir, 'xdg'),
    MIRUN_SHM_NAMESPACE: ns, MIRUN_ICE_LOOPBACK: '1', MIRUN_SIGNAL_BASE: `http://127.0.0.1:${room.servicePort}`,
    MIRUN_DEBUG_SOURCE: 'synthetic', MIRUN_NO_ANALYTICS: '1', MIRUN_FAKE_MIC: '0@0', MIRUN_LOG: 'info',
    MIRUN_AUTOJOIN: '1', MIRUN_ROOM: code, MIRUN_NAME: name, ...env,
  };
  for (const k of ['MIRUN_SHELL', 'MIRUN_INSTANCE', 'WAYLAND_DISPLAY', 'MIRUN_GPU', 'MIRUN_GPU_SOFTWARE'])
    if (!(k in env)) delete full[k];
  const proc = new Proc(name, join(build, 'mirun'), [], full, join(dir, 'program.log'));
  room.programs.push({ name, proc });
  return { proc, ns, dir, display };
}

// A PAM file (RGB_ALPHA) as the probes write it.
export function readPam(file) {
  const buf = readFileSync(file);
  const end = buf.indexOf('ENDHDR\n');
  const head = buf.subarray(0, end).toString();
  return { w: Number(/WIDTH (\d+)/.exec(head)[1]), h: Number(/HEIGHT (\d+)/.exec(head)[1]), rgba: buf.subarray(end + 7) };
}

// The program's "Mirun Out", read through the program's own Spout code.
export function grabOut(program, file) {
  execFileSync(join(build, 'mirun_spout_probe'), ['grab', 'Mirun Out', file],
    { env: { ...process.env, MIRUN_SHM_NAMESPACE: program.ns } });
  return readPam(file);
}

// A window of the program's desktop by its title, read as window capture reads it.
export function grabWindow(program, title, file) {
  execFileSync(join(build, 'mirun_window_probe'), ['grab', title, file], { env: { ...process.env, DISPLAY: program.display } });
  return readPam(file);
}
