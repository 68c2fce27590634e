// The side panel's look, presets and photos against two real programs in one room, driven from
// their pages (a third joins without its page): a 3 s photo counts 3, 2, 1 and names the file it saved; a template reaches both
// programs; an A preset saved from the page brings its layout back for the room when applied and
// is gone once deleted; backgrounds go off for the room; in mode B the same section keeps personal
// presets of that program only, and leaving B brings the shared arrangement back; with its data
// folder gone unwritable, a preset, a setting or the camera switch it cannot save shows why instead of "saved".
// Run by test_page_presets.sh in namespaces of its own.
import { existsSync, renameSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { runChecks, waitFor } from './room_harness.mjs';

const ROOM = 'PPR234';
const near = (a, b, eps = 1e-4) => Math.abs(a - b) <= eps;

const listed = (p) => p.page.evaluate(() => [...document.querySelectorAll('#presetList option')].map((o) => o.value).filter(Boolean));

await runChecks('presets and photos', async (room, check) => {
  await room.startService();
  const photosA = join(room.work, 'photos-a');
  // Carol joins without her page: her layer is the one moved, in alice's and bob's programs.
  const [a, b, c] = await Promise.all([
    room.startProgram('alice', { MIRUN_GPU: '0', MIRUN_PHOTO_DIR: photosA }),
    room.startProgram('bob', { MIRUN_GPU: '0', MIRUN_PHOTO_DIR: join(room.work, 'photos-b') }),
    room.startProgram('carol', { MIRUN_GPU: '0', MIRUN_PHOTO_DIR: join(room.work, 'photos-c') }),
  ]);
  for (const p of [a, b]) p.page.on('dialog', (d) => d.accept());
  await a.enterByPage(ROOM);
  await waitFor('alice hosts', async () => (await a.state()).is_host);
  await b.enterByPage(ROOM);
  await c.enter(ROOM);
  const [idA, idB, idC] = [await a.userId(), await b.userId(), await c.userId()];
  await a.waitPeerLayer(idB, 40000);
  await a.waitPeerLayer(idC, 40000);
  await b.waitPeerLayer(idA, 40000);
  await b.waitPeerLayer(idC, 40000);

  // A 3 s photo: the countdown as the page shows it, then the saved text with the file's name.
  await a.page.evaluate(() => {
    const shown = [];
    const el = document.getElementById('photoCountdown');
    const watch = setInterval(() => {
      const v = el.hidden ? '' : el.textContent;
      if (v && shown[shown.length - 1] !== v) shown.push(v);
    }, 30);
    window.__stopWatch = () => { clearInterval(watch); return shown; };
  });
  await a.page.selectOption('#photoTimer', '3');
  await a.page.click('#photoShoot');
  const result = await waitFor('the saved text', () => a.page.evaluate(() => {
    const r = document.getElementById('photoResult');
    return r.hidden ? null : r.textContent;
  }), { timeout: 20000, interval: 50 });
  const counted = await a.page.evaluate(() => window.__stopWatch());
  check('the countdown shows 3, 2, 1', JSON.stringify(counted) === '["3","2","1"]', JSON.stringify(counted));
  const file = (await a.must('photo_status')).last_file;
  const expected = await a.page.evaluate((name) => tf('photo.saved', { name }), file);
  check('the saved text names the file', /^Mirun_\d{8}_\d{6}\.png$/.test(file) && result === expected &&
    existsSync(join(photosA, file)), JSON.stringify({ result, file }));

  // The square template from the host's page: the look and the name-card style reach the room.
  await a.page.click('.tpl-btn[data-tpl="square"]');
  await waitFor('bob: the square template', async () => {
    const s = await b.state();
    return near(s.namecard.font_size, 32) && s.namecard.timing === 'always';
  }, { timeout: 15000 }).then(() => check('a template reaches the other program', true),
    async (e) => check('a template reaches the other program', false, `${e.message} ${JSON.stringify((await b.state()).namecard)}`));
  const shapes = await waitFor('square layers', async () => {
    const m = (await a.state()).layers.filter((l) => l.name.startsWith('peer:')).map((l) => l.mask);
    return m.length > 0 && m.every((x) => x === 'square') ? m : null;
  }, { timeout: 10000 }).catch(async () => (await a.state()).layers.map((l) => l.mask));
  check('the template squares the layers', shapes.length > 0 && shapes.every((m) => m === 'square'), JSON.stringify(shapes));

  // An A preset saved from the page, the layout changed, the preset applied: the room has it back.
  const key = `peer:${idC}`;
  const rectOf = async (p, k) => (await p.state()).layers.find((l) => l.name === k).rect;
  const saved = await rectOf(a, key);
  await a.page.fill('#presetName', 'P1');
  await a.page.click('#presetSave');
  await waitFor('P1 listed', async () => (await listed(a)).includes('P1'), { timeout: 10000 });
  check('a saved preset is listed', (await a.must('list_a_presets')).includes('P1'));
  const idx = (await a.state()).layers.findIndex((l) => l.name === key);
  await a.must('set_layer_rect', { idx, x: 0.6, y: 0.6, w: saved.w, h: saved.h });
  await waitFor('bob sees the layer moved', async () => near((await rectOf(b, key)).x, 0.6), { timeout: 15000 });
  await a.page.selectOption('#presetList', 'P1');
  await a.page.click('#presetApply');
  await waitFor('the preset\'s rectangle back', async () => near((await rectOf(a, key)).x, saved.x), { timeout: 10000 })
    .then(() => check('applying a preset restores its layout', true), async (e) => {
      // What the program holds and what the page told, to tell a refused apply from one undone.
      const s = await a.state();
      const shown = await a.page.evaluate(() => (document.getElementById('toast').hidden ? '' : document.getElementById('toastText').textContent));
      check('applying a preset restores its layout', false, `${e.message} ${JSON.stringify({
        saved, now: s.layers.find((l) => l.name === key)?.rect, is_host: s.is_host, toast: shown,
        picked: await a.page.evaluate(() => document.getElementById('presetList').value),
      })}`);
    });
  await waitFor('bob has the preset\'s layout', async () => {
    const r = await rectOf(b, key);
    return near(r.x, saved.x) && near(r.y, saved.y);
  }, { timeout: 15000 }).then(() => check('the other program has the preset\'s layout', true),
    (e) => check('the other program has the preset\'s layout', false, e.message));
  await a.page.selectOption('#presetList', 'P1');
  await a.page.click('#presetDelete');
  await waitFor('P1 gone', async () => !(await listed(a)).includes('P1'), { timeout: 10000 });
  check('a deleted preset is gone', !(await a.must('list_a_presets')).includes('P1'));

  // The green key swatch: the canvas around the layers turns pure green in the program's preview.
  const preview = await a.openPreview();
  const greenShare = () => {
    const f = preview.frame;
    let n = 0;
    for (let i = 0; i < f.rgba.length; i += 4) if (f.rgba[i] === 0 && f.rgba[i + 1] === 255 && f.rgba[i + 2] === 0) n++;
    return n / (f.w * f.h);
  };
  await waitFor('a preview frame', () => preview.frame);
  const before = greenShare();
  await a.page.click('.swatch[data-color="#00FF00"]');
  await waitFor('a green canvas', () => greenShare() > 0.2, { timeout: 10000 })
    .then(() => check('the green swatch keys the canvas', before < 0.05), (e) => check('the green swatch keys the canvas', false, `${e.message} ${before} ${greenShare()}`));
  check('the swatch is stored', (await a.page.evaluate(() => localStorage.getItem('mirun-chroma'))) === '#00FF00');
  await a.page.click('.swatch[data-color=""]');
  await waitFor('the key gone', () => greenShare() < 0.05, { timeout: 10000 })
    .then(() => check('none takes the key away', true), (e) => check('none takes the key away', false, e.message));

  // Every background off from the host's page, in both programs.
  await a.page.click('#bgAllOff');
  await waitFor('bob: no layer background', async () => {
    const l = (await b.state()).layers.find((x) => x.name === key);
    return l && l.bg_rgba[3] === 0;
  }, { timeout: 15000 }).then(() => check('backgrounds off reach the other program', true),
    (e) => check('backgrounds off reach the other program', false, e.message));

  // Mode B: the section holds bob's personal presets, which alice's program never lists.
  await b.page.click('#modeBBtn');
  await waitFor('bob in mode B', async () => (await b.state()).mode_b === true, { timeout: 10000 });
  await waitFor('the personal presets shown', () => b.page.evaluate(() => document.getElementById('presetTitle').textContent === t('modeb.preset_title')), { timeout: 10000 });
  await b.page.fill('#presetName', 'B1');
  await b.page.click('#presetSave');
  await waitFor('B1 listed', async () => (await listed(b)).includes('B1'), { timeout: 10000 });
  check('a personal preset stays with its program', (await b.must('list_b_presets')).includes('B1') &&
    !(await a.must('list_b_presets')).includes('B1') && !(await b.must('list_a_presets')).includes('B1'));
  await b.page.click('#showSelf');
  const shown = await b.page.isChecked('#showSelf');
  await waitFor('show self sent', async () => (await b.state()).b_show_self === shown, { timeout: 10000 })
    .then(() => check('mode B: show self reaches the program', true), (e) => check('mode B: show self reaches the program', false, e.message));

  // A personal move, then mode A again: the shared arrangement is back.
  const shared = await rectOf(a, key);
  const idxB = (await b.state()).layers.findIndex((l) => l.name === key);
  await b.must('set_layer_rect', { idx: idxB, x: 0.05, y: 0.05, w: shared.w, h: shared.h });
  await waitFor('bob\'s personal move', async () => near((await rectOf(b, key)).x, 0.05), { timeout: 10000 });
  check('a personal move stays with its program', near((await rectOf(a, key)).x, shared.x));
  await b.page.click('#modeABtn');
  await waitFor('bob back in the shared arrangement', async () => {
    const r = await rectOf(b, key);
    return (await b.state()).mode_b === false && near(r.x, shared.x) && near(r.y, shared.y);
  }, { timeout: 15000 }).then(() => check('leaving mode B restores the shared arrangement', true),
    async (e) => check('leaving mode B restores the shared arrangement', false, `${e.message} ${JSON.stringify(await rectOf(b, key))}`));

  // Bob's data folder turns into a plain file (permissions stop no one running as root): his
  // saves fail, and his page says so.
  const folder = join(b.dataDir, 'Mirun');
  renameSync(folder, `${folder}.away`);
  writeFileSync(folder, '');
  const toast = () => b.page.evaluate(() => (document.getElementById('toast').hidden ? '' : document.getElementById('toastText').textContent));
  await b.page.fill('#presetName', 'lost');
  await b.page.click('#presetSave');
  await waitFor('the preset refusal shown', async () => (await toast()).startsWith('A プリセットの保存に失敗'), { timeout: 10000 })
    .then(() => check('a preset that cannot be saved is shown as failed', true),
      async (e) => check('a preset that cannot be saved is shown as failed', false, `${e.message} ${await toast()}`));
  await b.page.evaluate(() => {
    const s = document.getElementById('outFps');
    s.value = s.value === '60' ? '30' : '60';
    s.dispatchEvent(new Event('change'));
  });
  await waitFor('the setting refusal shown', async () => (await toast()).startsWith('見た目設定の保存に失敗'), { timeout: 10000 })
    .then(() => check('a setting that cannot be saved is shown as failed', true),
      async (e) => check('a setting that cannot be saved is shown as failed', false, `${e.message} ${await toast()}`));
  // The virtual camera's switch is kept in the same file; its failure is shown afresh.
  await b.page.evaluate(() => {
    document.getElementById('toast').hidden = true;
    const box = document.getElementById('vcamBox');
    box.checked = false;
    box.dispatchEvent(new Event('change'));
  });
  await waitFor('the camera refusal shown', async () => (await toast()).startsWith('見た目設定の保存に失敗'), { timeout: 10000 })
    .then(() => check('a camera switch that cannot be saved is shown as failed', true),
      async (e) => check('a camera switch that cannot be saved is shown as failed', false, `${e.message} ${await toast()}`));
}, { deadlineMs: 240000 });
