// The capture commands through a real program's page, with an X server and windows of the test's
// own: a window chosen by title becomes a layer whose preview shows it with its title bar trimmed,
// the exact title wins over a window that contains it, the lists answer and every source kind is
// taken. Run by test_capture_room.sh in a network namespace with only loopback.
import { regionStats, runChecks, sleep, waitFor } from './room_harness.mjs';
import { XDisplay } from './x_display.mjs';

const ROOM = 'CAP234';
const x = new XDisplay();
const startX = () => x.start();
const openWindow = (display, title, w, h, bar) => x.openWindow(title, w, h, bar);

await runChecks('capture commands', async (room, check) => {
  const display = await startX();
  await openWindow(display, 'Notepad', 400, 300, 30);
  await openWindow(display, 'Untitled - Notepad', 320, 240, 12);
  await room.startService();
  const a = await room.startProgram('caster', { DISPLAY: display, MIRUN_SHELL: 'browser' });
  await a.enter(ROOM);
  const layerOf = async (name) => ((await a.state()).layers ?? []).find((l) => l.name === name);

  const windows = await a.must('list_capture_windows');
  check('the windows are listed', windows.includes('Notepad') && windows.includes('Untitled - Notepad'), JSON.stringify(windows));
  const monitors = await a.must('list_capture_monitors');
  check('the monitor is listed with its size', /^1: 1920x1080 \(.*\)$/.test(monitors[0] ?? ''), JSON.stringify(monitors));
  check('microphones are a list', Array.isArray(await a.must('list_mic_devices')));
  check('cursor setting', (await a.invoke('set_capture_cursor_hidden', { hidden: false })).ok === null &&
    (await a.must('get_capture_cursor_hidden')) === false);

  // "Notepad" is the window titled exactly so, not the one in front that contains it.
  await a.must('set_capture_source', { kind: 'window', value: 'Notepad' });
  const own = await waitFor('the window layer with its picture', async () => {
    const l = await layerOf('WGC monitor 0');
    return l && l.src_w > 0 ? l : null;
  });
  check('the exact title is captured', own.src_w === 400 && own.src_h === 300, `${own.src_w}x${own.src_h}`);
  const trimmed = await waitFor('the title-bar trim', async () => {
    const l = await layerOf('WGC monitor 0');
    return l && Math.abs(l.trim[0] - 30 / 300) < 1e-4 ? l : null;
  });
  check('the 30-row bar is trimmed', true, JSON.stringify(trimmed.trim));
  const preview = await a.openPreview();
  const stats = await waitFor('the window in the preview', async () => {
    const l = await layerOf('WGC monitor 0');
    const f = preview.frame;
    if (!l || !f) return null;
    const { x, y, w, h } = l.rect;
    const s = regionStats(f, (x + w * 0.3) * f.w, (y + h * 0.3) * f.h, (x + w * 0.7) * f.w, (y + h * 0.7) * f.h);
    return Math.abs(s.mean[0] - 230) < 12 && s.mean[1] < 45 && s.mean[2] < 45 ? s : null;
  }, { timeout: 30000, interval: 250 });
  check('the preview shows the window', true, JSON.stringify(stats.mean));
  await a.must('set_selected_source_trim_top', { topPx: 40 });
  check('a manual trim is a fraction of the picture', Math.abs((await layerOf('WGC monitor 0')).trim[0] - 40 / 300) < 1e-4);

  // Leaving stops the capture and forgets the choice: back in a room nothing is captured until a
  // source is chosen again.
  await a.must('leave_room');
  await waitFor('the layer gone in the lobby', async () => !(await layerOf('WGC monitor 0')));
  await a.enter(ROOM);
  await waitFor('in the room again', async () => (await a.state()).my_user_id);
  await sleep(2000);  // several capture ticks
  check('back in a room the window is not captured again by itself', !(await layerOf('WGC monitor 0')));

  // A 12-row bar is too short: the page is asked for a manual trim.
  await a.must('set_capture_source', { kind: 'window', value: 'untitled - notepad' });
  await waitFor('the manual-trim request', async () => a.must('take_trim_manual_request'));
  check('the request is taken once', (await a.must('take_trim_manual_request')) === false);

  await a.must('set_game_source', { kind: 'window', value: 'Notepad' });
  const game = await waitFor('the game screen layer', async () => {
    const s = await a.state();
    return s.layers?.[0]?.name === 'game screen' ? s.layers[0] : null;
  });
  check('the game screen lies at the bottom with its own trim', Math.abs(game.trim[0] - 0.1) < 1e-4, JSON.stringify(game.trim));
  await a.must('set_game_source_trim_top', { topPx: 60 });
  check('the game trim', Math.abs((await layerOf('game screen')).trim[0] - 0.2) < 1e-4);
  await a.must('set_game_source', { kind: 'none' });
  await waitFor('no game screen', async () => !(await layerOf('game screen')));

  await a.must('set_capture_source', { kind: 'monitor', value: '5' });
  await a.proc.waitLine(/selected monitor open failed: monitor 5 が無い/);
  check('no layer for a missing monitor', !(await layerOf('WGC monitor 0')));
  await a.must('set_capture_source', { kind: 'monitor', value: '0' });
  const mon = await waitFor('the monitor layer', async () => {
    const l = await layerOf('WGC monitor 0');
    return l && l.src_w === 1920 ? l : null;
  });
  check('the monitor is captured whole', mon.src_h === 1080);
  const since = Date.now();
  await a.must('set_capture_source', { kind: 'off' });
  await a.proc.waitLine(/アバター表示の ON\/OFF 切替/, { since });
  await waitFor('the layer gone with the avatar off', async () => !(await layerOf('WGC monitor 0')));
  await a.must('set_capture_source', { kind: 'spout', value: 'Nobody' });
  await a.must('set_capture_source', { kind: 'camera', value: '0' });
  await a.proc.waitLine(/layer added: selected camera 0|selected camera open failed: /, { since });
  check('every kind is taken', true);
}, { deadlineMs: 150000 });
