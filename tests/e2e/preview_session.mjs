// Inside a room the program's preview carries the CPU path's 640 x 360 frames at the output rate;
// back in the lobby they stop. Run by test_preview_session.sh in namespaces of its own.
import { runChecks, sleep, waitFor } from './room_harness.mjs';

await runChecks('preview in a session', async (room, check) => {
  await room.startService();
  const p = await room.startProgram('solo', { MIRUN_GPU: '0' });  // the CPU path's frame size
  const preview = await p.openPreview();
  await sleep(1500);
  check('no frames in the lobby', preview.frames === 0, `${preview.frames}`);

  await p.enter('PRV234');
  await waitFor('the first preview frame', () => preview.frames > 0, { timeout: 60000 });
  const state = await p.state();
  const start = { n: preview.frames, at: Date.now() };
  await sleep(3000);
  const rate = ((preview.frames - start.n) * 1000) / (Date.now() - start.at);
  const f = preview.frame;
  check('640 x 360 frames', f.w === 640 && f.h === 360 && f.rgba.length === 921600, `${f.w}x${f.h}`);
  // Never faster than one frame per tick of the output rate; a loaded machine may be slower.
  const cap = Math.min(state.output_fps, 30) * 1.15;
  check(`preview rate at most ${cap.toFixed(1)}/s`, rate > 2 && rate <= cap, `${rate.toFixed(1)}/s at ${state.output_fps} fps`);
  check('opaque frames', f.rgba[3] === 255 && f.rgba[f.rgba.length - 1] === 255);

  await p.must('leave_room');
  await p.waitLobby();
  await sleep(600);  // a tick in flight may still deliver one
  const after = preview.frames;
  await sleep(1500);
  check('no frames after leaving', preview.frames === after, `${preview.frames - after} more`);
}, { deadlineMs: 200000 });
