// The virtual camera switched on in a room on a machine without a v4l2loopback device, while an
// OBS runs as the superuser: the user gets one notice, this platform's advice, and no file manager
// is asked to open a Windows installer.
import { spawn } from 'node:child_process';
import { copyFileSync } from 'node:fs';
import { join } from 'node:path';
import { runChecks, sleep, waitFor } from './room_harness.mjs';

await runChecks('the virtual camera\'s notice', async (room, check) => {
  await room.startService();
  const a = await room.startProgram('alice');
  await a.enter('CAM234');
  await a.userId();
  // A process named as OBS's, run by the superuser as this test is.
  const obs = join(room.work, 'obs');
  copyFileSync('/bin/sleep', obs);
  const fake = spawn(obs, ['120'], { stdio: 'ignore' });
  try {
    await a.must('set_virtual_camera', { on: true });
    const outcome = await a.proc.waitLine(/仮想カメラ初期化失敗: |仮想カメラ出力 開始/, { timeout: 20000 });
    await sleep(1500);  // the privilege check runs on a thread of its own
    const notice = (await a.invoke('take_toast_notice')).ok ?? '';
    if (outcome.line.includes('仮想カメラ出力 開始')) {
      // A machine with a loopback device: the camera runs, and nobody is told anything.
      check('a running camera brings no notice', notice === '', notice);
      return;
    }
    check('the notice is the loopback device\'s advice', /v4l2loopback/.test(notice) && !/install-vcam|管理者/.test(notice),
      notice);
    check('no file manager is asked to open anything', !a.proc.findLine(/vcam install 誘導|Explorer/), a.proc.findLine(/vcam install 誘導/)?.line);
    check('nothing else is left for the page', (await a.invoke('take_toast_notice')).ok == null);
    const off = await waitFor('the camera switched off', async () => (await a.state()).vcam === false || null, { timeout: 5000 })
      .then(() => true, () => false);
    check('the camera is off again', off);
  } finally {
    fake.kill();
  }
});
