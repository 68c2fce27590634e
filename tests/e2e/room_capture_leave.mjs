// A window shared in one room is not shared in the next: after leaving, the program forgets a
// camera, monitor or window it captured, so a peer in the next room sees none of it until the user
// chooses a source there. Run by test_room_capture_leave.sh in namespaces of its own.
import { Program, runChecks, sleep, waitFor } from './room_harness.mjs';
import { XDisplay } from './x_display.mjs';

const x = new XDisplay();

// The share of a peer layer's pixels that show the shared window's red body.
function redShare(frame, rect) {
  let n = 0, red = 0;
  const x0 = Math.max(0, Math.floor(rect.x * frame.w)), x1 = Math.min(frame.w, Math.ceil((rect.x + rect.w) * frame.w));
  const y0 = Math.max(0, Math.floor(rect.y * frame.h)), y1 = Math.min(frame.h, Math.ceil((rect.y + rect.h) * frame.h));
  for (let y = y0; y < y1; y += 2) {
    for (let px = x0; px < x1; px += 2) {
      const i = (y * frame.w + px) * 4;
      n++;
      if (frame.rgba[i] > 180 && frame.rgba[i + 1] < 80 && frame.rgba[i + 2] < 80) red++;
    }
  }
  return n ? red / n : 0;
}

await runChecks('a shared window after leaving', async (room, check) => {
  const display = await x.start();
  await x.openWindow('Shared', 640, 480, 20);
  await room.startService();
  const [caster, watcher] = await Promise.all([
    room.startProgram('caster', { DISPLAY: display, MIRUN_SHELL: 'browser', MIRUN_DEBUG_SOURCE: '' }),
    room.startProgram('watcher'),
  ]);
  const preview = await watcher.openPreview();
  let casterId = null;
  const seenRed = async () => {
    const layer = Program.peerLayers(await watcher.state()).find((l) => l.name === `peer:${casterId}`);
    return layer && preview.frame ? redShare(preview.frame, layer.rect) : 0;
  };
  const showsWindow = (what) => waitFor(what, async () => (await seenRed()) > 0.05, { timeout: 40000, interval: 250 })
    .then(() => true, () => false);

  for (const p of [caster, watcher]) await p.enter('CLA234');
  casterId = await caster.userId();
  await caster.must('set_capture_source', { kind: 'window', value: 'Shared' });
  check('in the first room the peer sees the shared window', await showsWindow('the window on the watcher\'s stage'));

  for (const p of [caster, watcher]) {
    await p.must('leave_room');
    await p.waitLobby();
  }
  await watcher.enter('CLB234');
  await caster.enter('CLB234');
  await waitFor('the caster in the second room', async () => (await caster.state()).my_user_id);
  let worst = 0;
  for (const end = Date.now() + 8000; Date.now() < end; await sleep(250)) worst = Math.max(worst, await seenRed());
  check('in the next room the peer sees none of it before a choice', worst < 0.01, `red share up to ${worst}`);
  const own = ((await caster.state()).layers ?? []).map((l) => l.name);
  check('and the caster captures nothing by itself', !own.includes('WGC monitor 0'), JSON.stringify(own));

  await caster.must('set_capture_source', { kind: 'window', value: 'Shared' });
  check('chosen again, the window is shared again', await showsWindow('the window again on the watcher\'s stage'));
}, { deadlineMs: 150000 });
