// A real OBS Studio on the test's own X server with a window manager and a compositing manager.
// The program's installer puts the OBS plug-in into a fresh OBS configuration folder; OBS then
// starts with a prepared scene of the plug-in's source (sender "Mirun Out") and a window capture.
// Through OBS's own WebSocket API: OBS's picture of the source is the program's photo of its canvas,
// and the window capture lists the desktop program's stream view and overlay, which stay below
// OBS's window once that is in front. The diagnostic report then says the plug-in is installed.
// Run by test_obs_studio.sh in a network namespace with only loopback, so OBS reaches nothing.
import { spawn, execFileSync } from 'node:child_process';
import { appendFileSync, existsSync, mkdirSync, readdirSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { runChecks, sleep, waitFor } from './room_harness.mjs';
import { XDisplay } from './x_display.mjs';

const build = process.env.MIRUN_TEST_BUILD_DIR;
const ROOM = 'OBSQ23';
const WS_PORT = 4466;
// Colour tolerances, in 8-bit steps: OBS converts the photo's straight colour to its own
// premultiplied picture, and the photo was unpremultiplied from the canvas; each rounds once.
const OPAQUE_TOL = 0;
const PARTIAL_TOL = 2;

function haveObs() {
  try { execFileSync('sh', ['-c', 'command -v obs'], { stdio: 'ignore' }); return true; } catch { return false; }
}

// An OBS configuration folder: the websocket on loopback without a password, no first-run wizard,
// a 1280x720 profile and one scene holding the plug-in's source and a window capture.
function obsConfig(root) {
  const obs = join(root, 'obs-studio');
  mkdirSync(join(obs, 'basic', 'profiles', 'Test'), { recursive: true });
  mkdirSync(join(obs, 'basic', 'scenes'), { recursive: true });
  writeFileSync(join(obs, 'global.ini'), `[General]
Pre19Defaults=false
Pre21Defaults=false
Pre23Defaults=false
Pre24.1Defaults=false
FirstRun=true
EnableAutoUpdates=false

[Basic]
Profile=Test
ProfileDir=Test
SceneCollection=Test
SceneCollectionFile=Test

[OBSWebSocket]
FirstLoad=false
ServerEnabled=true
ServerPort=${WS_PORT}
AlertsEnabled=false
AuthRequired=false
ServerPassword=not-used
`);
  writeFileSync(join(obs, 'basic', 'profiles', 'Test', 'basic.ini'),
    '[General]\nName=Test\n\n[Video]\nBaseCX=1280\nBaseCY=720\nOutputCX=1280\nOutputCY=720\nFPSType=0\nFPSCommon=30\n');
  writeFileSync(join(obs, 'basic', 'scenes', 'Test.json'), JSON.stringify({
    current_scene: 'Scene', current_program_scene: 'Scene', name: 'Test', scene_order: [{ name: 'Scene' }],
    sources: [
      { id: 'scene', versioned_id: 'scene', name: 'Scene',
        settings: { id_counter: 2, items: [{ name: 'Mirun', id: 1, visible: true }, { name: 'Window', id: 2, visible: false }] } },
      { id: 'mirun_spout_capture', versioned_id: 'mirun_spout_capture', name: 'Mirun', settings: { sender: 'Mirun Out' } },
      { id: 'xcomposite_input', versioned_id: 'xcomposite_input', name: 'Window', settings: {} },
    ],
  }));
}

// A client of OBS's WebSocket API (protocol 5, no authentication).
async function obsSocket() {
  const ws = new WebSocket(`ws://127.0.0.1:${WS_PORT}`, 'obswebsocket.json');
  const waiting = new Map();
  let n = 0;
  const identified = new Promise((resolve, reject) => {
    ws.onmessage = (e) => {
      const m = JSON.parse(e.data);
      if (m.op === 0) ws.send(JSON.stringify({ op: 1, d: { rpcVersion: 1 } }));
      else if (m.op === 2) resolve();
      else if (m.op === 7) waiting.get(m.d.requestId)?.(m.d);
    };
    ws.onerror = () => reject(new Error('no websocket'));
    ws.onclose = () => reject(new Error('websocket closed'));
  });
  await identified;
  return {
    request(type, data = {}) {
      const id = String(++n);
      return new Promise((resolve) => {
        waiting.set(id, resolve);
        ws.send(JSON.stringify({ op: 6, d: { requestType: type, requestId: id, requestData: data } }));
      });
    },
    close() { try { ws.close(); } catch {} },
  };
}

// A PNG (file or bytes) as RGBA pixels, through ImageMagick's PAM writer.
function rgba(png) {
  const pam = execFileSync('convert', [typeof png === 'string' ? png : 'png:-', '-depth', '8', 'pam:-'],
    { maxBuffer: 64 << 20, ...(typeof png === 'string' ? {} : { input: png }) });
  const end = pam.indexOf('ENDHDR\n') + 7;
  const head = pam.subarray(0, end).toString();
  const w = Number(head.match(/WIDTH (\d+)/)[1]), h = Number(head.match(/HEIGHT (\d+)/)[1]);
  const depth = Number(head.match(/DEPTH (\d+)/)[1]);
  const px = Buffer.alloc(w * h * 4);
  for (let i = 0; i < w * h; i++) {
    for (let k = 0; k < 3; k++) px[i * 4 + k] = pam[end + i * depth + (depth >= 3 ? k : 0)];
    px[i * 4 + 3] = depth === 4 || depth === 2 ? pam[end + i * depth + depth - 1] : 255;
  }
  return { w, h, px };
}

// OBS's picture against the photo: opaque pixels the same, transparent ones transparent, partly
// transparent ones the photo's colour times its alpha (OBS keeps premultiplied colour).
function compare(obs, photo) {
  if (obs.w !== photo.w || obs.h !== photo.h) return { ok: false, detail: `${obs.w}x${obs.h} vs ${photo.w}x${photo.h}` };
  const counts = { opaque: 0, clear: 0, partial: 0 };
  const bad = [];
  for (let i = 0; i < photo.w * photo.h; i++) {
    const p = photo.px.subarray(i * 4, i * 4 + 4), o = obs.px.subarray(i * 4, i * 4 + 4);
    let ok;
    if (p[3] === 255) {
      counts.opaque++;
      ok = o[3] === 255 && [0, 1, 2].every((k) => Math.abs(o[k] - p[k]) <= OPAQUE_TOL);
    } else if (p[3] === 0) {
      counts.clear++;
      ok = o[3] === 0;
    } else {
      counts.partial++;
      ok = Math.abs(o[3] - p[3]) <= PARTIAL_TOL &&
        [0, 1, 2].every((k) => Math.abs(o[k] - (p[k] * p[3]) / 255) <= PARTIAL_TOL);
    }
    const off = p[3] === 0 ? 0 : Math.max(...[0, 1, 2].map((k) => Math.abs(o[k] - (p[k] * p[3]) / 255)), Math.abs(o[3] - p[3]));
    const kind = p[3] === 255 ? 'maxOpaque' : 'maxPartial';
    if (p[3] !== 0) counts[kind] = Math.max(counts[kind] ?? 0, Math.round(off * 10) / 10);
    if (!ok && bad.length < 5) bad.push(`(${i % photo.w},${Math.floor(i / photo.w)}) photo ${[...p]} obs ${[...o]}`);
    if (!ok) counts.bad = (counts.bad ?? 0) + 1;
  }
  return { ok: !counts.bad && counts.opaque > 1000 && counts.clear > 1000, counts, detail: `${JSON.stringify(counts)} ${bad.join('; ')}` };
}

if (!haveObs()) {
  console.log('SKIP: obs is not installed (scripts/install-deps installs obs-studio)');
  process.exit(0);
}

const x = new XDisplay();
const started = (name, file, args, env, log) => {
  const p = spawn(file, args, { env, stdio: ['ignore', 'pipe', 'pipe'] });
  for (const s of [p.stdout, p.stderr]) s.on('data', (c) => appendFileSync(log, c));
  p.log = log;
  p.exited = false;
  p.on('exit', () => { p.exited = true; });
  x.started.push(p);
  return p;
};
const text = (file) => { try { return readFileSync(file, 'utf8'); } catch { return ''; } };

await runChecks('OBS Studio', async (room, check) => {
  const NS = room.shmNamespace('obs');
  // Ended before the room looks for shared memory left behind.
  room.cleanups.push(() => x.end());
  const display = await x.start();
  const xenv = { ...process.env, DISPLAY: display };
  started('openbox', 'openbox', [], xenv, join(x.work, 'wm.log'));
  started('xcompmgr', 'xcompmgr', [], xenv, join(x.work, 'cm.log'));
  await waitFor('the window manager', () => {
    try { return execFileSync('xprop', ['-root', '_NET_SUPPORTING_WM_CHECK'], { env: xenv }).includes('window id'); } catch { return false; }
  }, { timeout: 30000 });
  await room.startService();

  // The caster: a foreign sender is the layer of its canvas; its installer puts the plug-in into
  // the OBS folder the test made.
  // Folders of what this script starts itself live with the X server's, removed after those end.
  const cfg = join(x.work, 'config');
  obsConfig(cfg);
  const photos = join(room.work, 'photos');
  started('probe', join(build, 'mirun_spout_probe'), ['send', 'Test Pattern'], { ...process.env, MIRUN_SHM_NAMESPACE: NS },
    join(x.work, 'probe.log'));
  // No instance name, so its sender is the plain "Mirun Out" the installer tells the user to pick.
  const a = await room.startProgram('caster', { XDG_CONFIG_HOME: cfg, MIRUN_SHM_NAMESPACE: NS, MIRUN_PHOTO_DIR: photos,
    MIRUN_INSTANCE: '' });
  check('the status sees OBS without the plug-in',
    JSON.stringify(await a.must('get_spout_status')) === '{"obs_detected":true,"already_installed":false,"should_prompt":true}');
  const installed = await a.invoke('install_spout_plugin');
  check('the installer puts the plug-in in', typeof installed.ok === 'string' && installed.ok.includes('導入しました'), JSON.stringify(installed));
  check('the plug-in is where OBS loads user plug-ins from',
    existsSync(join(cfg, 'obs-studio/plugins/mirun-spout-source/bin/64bit/mirun-spout-source.so')));
  await a.enter(ROOM);
  await waitFor('the pattern as a layer', async () => ((await a.state()).layers ?? []).some((l) => l.src_w === 320));

  // OBS with the prepared scene. A start that never gets as far as loading its modules means OBS
  // cannot run here at all.
  const obsLog = join(x.work, 'obs.log');
  const obs = started('obs', 'obs', ['--multi', '--disable-shutdown-check', '--collection', 'Test', '--profile', 'Test'],
    { ...xenv, XDG_CONFIG_HOME: cfg, LIBGL_ALWAYS_SOFTWARE: '1', MIRUN_SHM_NAMESPACE: NS }, obsLog);
  let socket = null;
  await waitFor('OBS\'s websocket', async () => {
    if (obs.exited) return true;
    try { socket = await obsSocket(); return true; } catch { return false; }
  }, { timeout: 60000, interval: 500 });
  if (!socket) {
    if (!text(obsLog).includes('Loaded Modules:')) {
      console.log(`SKIP: OBS cannot start under Xvfb here:\n${text(obsLog).split('\n').slice(-15).join('\n')}`);
      process.exit(0);
    }
    throw new Error(`OBS ended after loading its modules:\n${text(obsLog).split('\n').slice(-30).join('\n')}`);
  }
  check('OBS loaded the installed plug-in', /mirun-spout-source/.test(text(obsLog)), text(obsLog).split('\n').filter((l) => /module/i.test(l)).join('\n'));

  // OBS's picture of the source against the program's photo of the canvas.
  let lastShot = null;
  const shot = await waitFor('OBS\'s picture of the source', async () => {
    const r = await socket.request('GetSourceScreenshot', { sourceName: 'Mirun', imageFormat: 'png' });
    const data = r.responseData?.imageData;
    lastShot = r.requestStatus;
    if (!data) return null;
    const img = rgba(Buffer.from(data.slice(data.indexOf(',') + 1), 'base64'));
    let lit = 0;
    for (let i = 3; i < img.px.length; i += 4) lit += img.px[i] === 255;
    return lit > 1000 ? img : null;
  }, { timeout: 30000, interval: 500 }).catch((e) => { throw new Error(`${e.message}: ${JSON.stringify(lastShot)}`); });
  const seq = (await a.must('photo_status')).seq;
  await a.must('photo_start', { sec: 0, all: false });
  const status = await waitFor('the photo', async () => {
    const s = await a.must('photo_status');
    return s.seq > seq && !s.counting ? s : null;
  }, { timeout: 30000 });
  check('the photo is saved', status.last_ok && readdirSync(photos).includes(status.last_file), JSON.stringify(status));
  const photo = rgba(join(photos, status.last_file));
  // The canvas is still, so a second picture taken after the photo must match it as well.
  let same = compare(shot, photo);
  if (!same.ok) {
    const r = await socket.request('GetSourceScreenshot', { sourceName: 'Mirun', imageFormat: 'png' });
    const data = r.responseData?.imageData;
    if (data) same = compare(rgba(Buffer.from(data.slice(data.indexOf(',') + 1), 'base64')), photo);
  }
  check('OBS shows the canvas as the photo has it', same.ok, same.detail);
  console.log(`OBS's picture against the photo: ${same.detail}`);

  // The diagnostics see the running OBS and the plug-in the installer put in.
  const before = readdirSync(join(room.work, 'service')).includes('beta-log') ? readdirSync(join(room.work, 'service', 'beta-log')).length : 0;
  check('send_beta_log accepted', !('err' in (await a.invoke('send_beta_log'))));
  const report = await waitFor('the report', () => {
    const dir = join(room.work, 'service', 'beta-log');
    if (!existsSync(dir)) return null;
    const names = readdirSync(dir).sort().slice(before);
    return names.map((n) => JSON.parse(readFileSync(join(dir, n), 'utf8'))).find((u) => u.room === ROOM)?.log;
  }, { timeout: 30000 });
  const obsLine = report.split('\n').find((l) => l.startsWith('OBS: '));
  check('the OBS line says OBS runs and the plug-in is installed',
    /^OBS: 起動中 pid=\d+ .* \/ Spout2プラグイン 導入済$/.test(obsLine ?? ''), obsLine);

  // The desktop program in stream mode, in the caster's room: its stream view and overlay are
  // windows OBS's window capture offers. Stream mode needs GPU composition, on a software renderer too.
  const desk = join(x.work, 'desk');
  mkdirSync(join(desk, 'data', 'Mirun'), { recursive: true });
  const deskLog = join(desk, 'program.log');
  const deskEnv = { ...xenv, LOCALAPPDATA: join(desk, 'data'), XDG_DATA_HOME: join(desk, 'xdg'), XDG_CONFIG_HOME: join(desk, 'config'),
    MIRUN_SIGNAL_BASE: `http://127.0.0.1:${room.servicePort}`, MIRUN_ICE_LOOPBACK: '1', MIRUN_NO_ANALYTICS: '1',
    MIRUN_FAKE_MIC: '0@0', MIRUN_SHM_NAMESPACE: `${NS}-desk`, MIRUN_LOG: 'info',
    MIRUN_AUTOJOIN: '1', MIRUN_ROOM: ROOM, MIRUN_NAME: 'Desk', MIRUN_STREAM_MODE: '1', MIRUN_GPU_SOFTWARE: '1', MIRUN_DEBUG_SOURCE: 'off' };
  delete deskEnv.MIRUN_SHELL;
  delete deskEnv.MIRUN_INSTANCE;
  const deskProc = started('desk', join(build, 'mirun'), [], deskEnv, deskLog);
  await waitFor('the stream view and the overlay open', () => {
    if (deskProc.exited) throw new Error(`the desktop program ended:\n${text(deskLog).split('\n').slice(-30).join('\n')}`);
    const l = text(deskLog);
    return /stream view: opened/.test(l) && /stream overlay: opened/.test(l);
  }, { timeout: 90000, interval: 500 });
  const windows = async () => {
    const r = await socket.request('GetInputPropertiesListPropertyItems', { inputName: 'Window', propertyName: 'capture_window' });
    return (r.responseData?.propertyItems ?? []).map((i) => i.itemValue.split('\r\n'));
  };
  const listed = (list, title) => list.some(([, t, cls]) => t === title && cls === 'MirunNativeView');
  await waitFor('the views in OBS\'s window list', async () => {
    const list = await windows();
    return listed(list, 'Mirun Stream View') && listed(list, 'Mirun Stream Mode');
  }, { timeout: 30000, interval: 500 }).catch(() => {});
  const items = await windows();
  check('OBS lists the stream view as a window', listed(items, 'Mirun Stream View'), JSON.stringify(items));
  check('OBS lists the overlay as a window', listed(items, 'Mirun Stream Mode'), JSON.stringify(items));

  // Under a window manager that frames the main window, the view still lies over its client area.
  const geometry = (id) => {
    const out = execFileSync('xwininfo', ['-id', String(id)], { env: xenv }).toString();
    const n = (re) => Number(out.match(re)?.[1]);
    return { x: n(/Absolute upper-left X:\s+(-?\d+)/), y: n(/Absolute upper-left Y:\s+(-?\d+)/), w: n(/Width:\s+(\d+)/), h: n(/Height:\s+(\d+)/) };
  };
  const mainWindow = items.find(([, t, cls]) => t === 'Mirun' && cls !== 'MirunNativeView')?.[0];
  const viewWindow = items.find(([, t, cls]) => t === 'Mirun Stream View' && cls === 'MirunNativeView')?.[0];
  if (mainWindow && viewWindow) {
    const m = geometry(mainWindow), v = await waitFor('the view placed', () => {
      const g = geometry(viewWindow);
      return g.w > 100 ? g : null;
    }, { timeout: 15000 }).catch(() => geometry(viewWindow));
    check('the view lies over the main window', v.x >= m.x && v.y >= m.y && v.x + v.w <= m.x + m.w && v.y + v.h <= m.y + m.h,
      `view ${JSON.stringify(v)} main ${JSON.stringify(m)}`);
  }

  // OBS in front: the overlay stays with the program's window, below OBS's.
  const ids = (args) => execFileSync('xdotool', args, { env: xenv }).toString().trim().split('\n').map(Number);
  const obsWindow = Number(items.find(([, , cls]) => cls === 'obs')?.[0]);
  execFileSync('xdotool', ['windowactivate', '--sync', String(obsWindow)], { env: xenv });
  const stacking = await waitFor('OBS in the stacking order', () => {
    const out = execFileSync('xprop', ['-root', '_NET_CLIENT_LIST_STACKING'], { env: xenv }).toString();
    const list = (out.split('#')[1] ?? '').split(',').map((s) => Number(s.trim()));
    return list.indexOf(obsWindow) >= 0 ? list : null;
  }, { timeout: 15000 });
  const overlay = ids(['search', '--name', '^Mirun Stream Mode$'])[0];
  const at = stacking.indexOf(overlay);
  check('the overlay is stacked below OBS\'s window', at >= 0 && at < stacking.indexOf(obsWindow),
    `overlay ${overlay} at ${at}, OBS ${obsWindow} at ${stacking.indexOf(obsWindow)} in ${stacking}`);
  socket.close();
}, { deadlineMs: 115000 });
