// The fake camera with the person cut-out through a real program's page: a public-domain portrait
// becomes the own layer, shown whole until the cut-out is switched on, and then the person stays in
// the preview while the wall behind goes transparent; a cut-out whose model cannot load is
// announced once on the page and switched off, the plain camera staying. Run by test_camera_cutout.sh in a network
// namespace with only loopback.
import { fileURLToPath } from 'node:url';
import { runChecks, waitFor } from './room_harness.mjs';

const PHOTO = fileURLToPath(new URL('../../src/capture/camcut/testdata/astronaut.png', import.meta.url));
// Boxes of the 256 x 256 portrait well inside the person and well inside the wall.
const PERSON = [[95, 35, 135, 80], [40, 130, 120, 220]];
const WALL = [[158, 0, 182, 60], [60, 0, 78, 14]];

await runChecks('camera cut-out', async (room, check) => {
  await room.startService();
  const a = await room.startProgram('caster', { MIRUN_SHELL: 'browser', MIRUN_FAKE_CAMERA: PHOTO });
  await a.enter('CUT234');
  check('the fake camera is listed', JSON.stringify(await a.must('list_capture_cameras')) === '["0: Fake Camera"]');
  await a.must('set_camera_cutout', { on: false });
  await a.must('set_capture_source', { kind: 'camera', value: '0' });
  const found = await waitFor('the camera layer with its picture', async () => {
    const s = await a.state();
    const idx = (s.layers ?? []).findIndex((l) => l.name === 'WGC monitor 0' && l.src_w === 256);
    return idx >= 0 ? { idx, s } : null;
  });
  // A square on the canvas, so each camera pixel lands at a known place in the preview.
  const { canvas_w: cw, canvas_h: ch } = found.s;
  const h = 0.8, w = (h * ch) / cw;
  await a.must('set_layer_rect', { idx: found.idx, x: 0.1, y: 0.1, w, h });
  const preview = await a.openPreview();
  const at = (f, px, py) => {
    const x = Math.floor((0.1 + (w * (px + 0.5)) / 256) * f.w), y = Math.floor((0.1 + (h * (py + 0.5)) / 256) * f.h);
    return f.rgba.subarray((y * f.w + x) * 4, (y * f.w + x) * 4 + 3);
  };
  // Share of the boxes' pixels for which `ok(pixel, x, y)` holds.
  const share = (f, boxes, ok) => {
    let good = 0, all = 0;
    for (const [x0, y0, x1, y1] of boxes)
      for (let y = y0; y < y1; y += 2)
        for (let x = x0; x < x1; x += 2, all++) good += ok(at(f, x, y), x, y) ? 1 : 0;
    return good / all;
  };
  // Transparent pixels show the preview's dark checkerboard; alpha 50 over the wall stays below 60.
  const dark = (p) => Math.max(p[0], p[1], p[2]) <= 60;

  const plain = await waitFor('the whole portrait in the preview', () => {
    const f = preview.frame;
    return f && share(f, WALL, (p) => !dark(p)) > 0.9 ? { w: f.w, h: f.h, rgba: f.rgba.slice() } : null;
  }, { timeout: 30000, interval: 250 });
  check('without the cut-out the person shows too', share(plain, PERSON, (p) => !dark(p)) > 0.9);

  await a.must('set_camera_cutout', { on: true });
  await a.proc.waitLine(/camcut: ready load_ms=/, { timeout: 60000 });
  const cut = await waitFor('the wall gone from the preview', () => {
    const f = preview.frame;
    return f && share(f, WALL, dark) >= 0.9 ? f : null;
  }, { timeout: 30000, interval: 250 });
  const kept = share(cut, PERSON, (p, x, y) => {
    const q = at(plain, x, y);
    return Math.max(Math.abs(p[0] - q[0]), Math.abs(p[1] - q[1]), Math.abs(p[2] - q[2])) <= 55;
  });
  check('the person stays as it was', kept >= 0.9, `${kept}`);
  check('the cut-out has not failed', (await a.state()).camera_cutout_failed === false);
  await a.proc.stop();

  // A model that cannot load: the page in its room says so once and switches the cut-out off.
  const b = await room.startProgram('broken', { MIRUN_SHELL: 'browser', MIRUN_FAKE_CAMERA: PHOTO, MIRUN_CAMCUT_BREAK: '1' });
  await b.page.evaluate(() => {
    window.toastsSeen = [];
    window.refreshes = 0;
    const show = showToast;
    showToast = (text, ms) => { toastsSeen.push(text); return show(text, ms); };
    const call = window.invoke;
    window.invoke = (cmd, args) => { if (cmd === 'get_state') refreshes++; return call(cmd, args); };
  });
  await b.enterByPage('CUT567');
  const failedText = await b.page.evaluate(() => t('camcut.failed'));
  await b.must('set_capture_source', { kind: 'camera', value: '0' });
  await b.must('set_camera_cutout', { on: true });
  await b.proc.waitLine(/camcut: failed model: /, { timeout: 60000 });
  const off = await waitFor('the cut-out switched off by the page', async () => {
    const s = await b.state();
    return !s.camera_cutout && !s.camera_cutout_failed && (await b.page.evaluate(() => toastsSeen.length)) > 0 ? s : null;
  }, { timeout: 30000 }).catch(() => null);
  check('the failed cut-out is switched off', !!off);
  // A few more refreshes of the room, in which nothing more is said.
  const seen = await b.page.evaluate(() => refreshes);
  await waitFor('three more room refreshes', () => b.page.evaluate((n) => refreshes >= n + 3, seen), { timeout: 30000 });
  const toasts = await b.page.evaluate(() => toastsSeen.filter((x) => x === t('camcut.failed')).length);
  check('the failure is announced once, in the page\'s words', toasts === 1 && failedText !== 'camcut.failed',
    `${toasts} × ${failedText}: ${JSON.stringify(await b.page.evaluate(() => toastsSeen))}`);
  check('the choice is remembered off', (await b.page.evaluate(() => localStorage.getItem('mirun-camcut'))) === '0');
  const layer = ((await b.state()).layers ?? []).find((l) => l.name === 'WGC monitor 0');
  check('the plain camera stays', layer?.src_w === 256, JSON.stringify(layer));
}, { deadlineMs: 150000 });
