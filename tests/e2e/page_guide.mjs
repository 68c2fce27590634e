// The layout guide and the look section's boxes against two real programs in one room, driven from
// their pages: an A preset applied while one of its people is not in the room shows the guide in the host's
// canvas only, a drag ends in a guide place while snapping is on, the hide button takes it away;
// the typed size and gap boxes act as their sliders; the direction buttons arrange the layers; a B
// preset's guide goes when the page switches back to mode A.
// Run by test_page_guide.sh in namespaces of its own.
import { readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { runChecks, waitFor } from './room_harness.mjs';

const ROOM = 'GDE234';
const near = (a, b, eps = 1e-3) => Math.abs(a - b) <= eps;

// White pixels of the preview in the top-left corner, where the guide's label sits.
function labelWhite(f) {
  let n = 0;
  for (let y = 0; y < Math.round(f.h * 0.06); y++) {
    for (let x = 0; x < Math.round(f.w * 0.25); x++) {
      const i = (y * f.w + x) * 4;
      if (f.rgba[i] > 230 && f.rgba[i + 1] > 230 && f.rgba[i + 2] > 230) n++;
    }
  }
  return n;
}

// The participants' layers: no pictures, room items or game screen.
const arranged = (s) => s.layers.filter((l) => !/^(image:|item:)/.test(l.name) && l.name !== 'game screen').map((l) => l.rect);

await runChecks('layout guide and look boxes', async (room, check) => {
  await room.startService();
  const [a, b] = await Promise.all([room.startProgram('alice', { MIRUN_GPU: '0' }), room.startProgram('bob', { MIRUN_GPU: '0' })]);
  // The log offer on leaving is declined.
  for (const p of [a, b]) p.page.on('dialog', (d) => d.dismiss());
  await a.enterByPage(ROOM);
  await waitFor('alice hosts', async () => (await a.state()).is_host);
  await b.enterByPage(ROOM);
  const idB = await b.userId();
  await a.waitPeerLayer(idB, 40000);
  const bobKey = `peer:${idB}`;
  // Alice shows a still picture, so she has a layer of her own beside bob's.
  const red = Buffer.alloc(64 * 64 * 4);
  for (let i = 0; i < red.length; i += 4) { red[i] = 255; red[i + 3] = 255; }
  await a.must('set_image_source', { rgbaB64: red.toString('base64'), width: 64, height: 64 });
  await waitFor('alice\'s own layer', async () => arranged(await a.state()).length === 2);

  // An A preset saved from the page, with a place added for somebody who is not in the room.
  await a.page.fill('#presetName', 'G1');
  await a.page.click('#presetSave');
  await waitFor('G1 listed', () => a.page.evaluate(() => [...document.querySelectorAll('#presetList option')].some((o) => o.value === 'G1')));
  const file = join(a.dataDir, 'Mirun', 'a_presets.json');
  const presets = JSON.parse(readFileSync(file, 'utf8'));
  const r = { x: 0.05, y: 0.55, w: 0.2, h: 0.2 };
  presets.find((e) => e.name === 'G1').guide.slots.push({ rect: r, owner: 'gone0000', owner_name: 'gone' });
  writeFileSync(file, JSON.stringify(presets));
  const preview = await a.openPreview();
  await waitFor('a preview frame', () => preview.frame);
  const whiteBefore = labelWhite(preview.frame);
  await a.page.selectOption('#presetList', 'G1');
  await waitFor('the guide button of a preset with a guide', () => a.page.isVisible('#presetGuide'), { timeout: 5000 })
    .then(() => check('the list shows the guide button for a preset with a guide', true),
      (e) => check('the list shows the guide button for a preset with a guide', false, e.message));
  await a.page.click('#presetApply');
  const shown = await waitFor('the guide in alice\'s canvas', async () => {
    const s = await a.state();
    return s.layout_guide_on && s.layout_guide_drawn > 0 ? s : null;
  }, { timeout: 30000 }).catch(() => null);
  check('an unmatched place shows the guide in the program', !!shown, JSON.stringify(await a.state().then((s) => [s.layout_guide_on, s.layout_guide_drawn])));
  check('with the unmatched toast and the guide bar', await a.page.evaluate(() => document.getElementById('toastText').textContent === t('guide.toast_unmatched') &&
    !document.getElementById('guideBar').hidden));
  await waitFor('the label in the preview', () => labelWhite(preview.frame) > whiteBefore + 30, { timeout: 15000 })
    .then(() => check('the guide\'s label is composed into the canvas', true),
      () => check('the guide\'s label is composed into the canvas', false, `${whiteBefore} -> ${labelWhite(preview.frame)}`));
  const view = await a.must('get_preset_guide', { kind: 'a', name: 'G1' });
  check('only the absent person\'s place is unmatched', JSON.stringify(view.slots.map((sl) => sl.matched_by === 'none')) ===
    JSON.stringify(view.slots.map((sl) => sl.owner === 'gone0000')), JSON.stringify(view.slots));
  const sb = await b.state();
  check('the other program is unaffected', sb.layout_guide_on === false && sb.layout_guide_drawn === 0,
    JSON.stringify({ on: sb.layout_guide_on, drawn: sb.layout_guide_drawn }));

  // Snapping: bob's layer just beside his place, its corner handle dragged a little; with snapping on
  // it takes the place, with snapping off it keeps the drag.
  const place = async (dx) => {
    const idx = (await a.state()).layers.findIndex((l) => l.name === bobKey);
    await a.must('set_layer_rect', { idx, x: r.x + dx, y: r.y, w: r.w, h: r.h });
    await a.page.evaluate(() => refreshRoom());
    await waitFor('the page has the new rect', () => a.page.evaluate(([k, x]) => {
      const i = layers.findIndex((l) => l.name === k);
      return i >= 0 && Math.abs(layers[i].rect.x - x) < 1e-4;
    }, [bobKey, r.x + dx]));
    await a.page.evaluate((k) => selectLayer(layers.findIndex((l) => l.name === k)), bobKey);
    const o = await a.page.evaluate(() => { const b0 = document.getElementById('overlay').getBoundingClientRect(); return { x: b0.left, y: b0.top, w: b0.width, h: b0.height }; });
    const hx = o.x + (r.x + dx + r.w) * o.w;
    const hy = o.y + (r.y + r.h) * o.h;
    await a.page.mouse.move(hx, hy);
    await a.page.mouse.down();
    await a.page.mouse.move(hx + 4, hy + 2, { steps: 3 });
    await a.page.mouse.up();
    return waitFor('the dropped rect', async () => {
      const l = (await a.state()).layers.find((x) => x.name === bobKey);
      return !near(l.rect.w, r.w, 1e-5) || near(l.rect.x, r.x, 1e-5) ? l.rect : null;
    }, { timeout: 5000 }).catch(async () => (await a.state()).layers.find((x) => x.name === bobKey).rect);
  };
  const snapped = await place(0.02);
  check('with snapping a dropped layer takes its guide place', near(snapped.x, r.x, 1e-4) && near(snapped.y, r.y, 1e-4) &&
    near(snapped.w, r.w, 1e-4) && near(snapped.h, r.h, 1e-4), JSON.stringify({ snapped, r }));
  await a.page.uncheck('#guideSnap');
  const free = await place(0.02);
  check('without snapping it keeps the drag', !near(free.w, r.w, 1e-4) && near(free.x, r.x + 0.02, 1e-4), JSON.stringify({ free, r }));
  await a.page.click('#guideHide');
  await waitFor('the guide hidden', async () => !(await a.state()).layout_guide_on, { timeout: 5000 })
    .then(() => check('the hide button clears the guide', true), (e) => check('the hide button clears the guide', false, e.message));

  // The typed boxes: a number acts as the slider, a value out of range is clamped, an empty or
  // garbled entry puts the shown value back. Enter or leaving the box commits.
  const boxCases = [
    ['lookSizeBox', '40', 'Enter', '40', (s) => near(s.app_circle_size, 0.4)],
    ['lookSizeBox', '500', 'Tab', '100', (s) => near(s.app_circle_size, 1)],
    ['lookSizeBox', '', 'Enter', '100', (s) => near(s.app_circle_size, 1)],
    ['lookSizeBox', 'abc', 'Tab', '100', (s) => near(s.app_circle_size, 1)],
    ['lookGapBox', '1.5', 'Enter', '1.5', (s) => near(s.app_circle_gap, 0.015)],
    ['lookGapBox', '-80', 'Enter', '-50.0', (s) => near(s.app_circle_gap, -0.5)],
    ['lookSizeBox', '33', 'Enter', '33', (s) => near(s.app_circle_size, 0.33)],
    ['lookGapBox', '0.3', 'Tab', '0.3', (s) => near(s.app_circle_gap, 0.003)],
  ];
  for (const [box, typed, key, shownText, ok] of boxCases) {
    await a.page.fill(`#${box}`, typed);
    await a.page.press(`#${box}`, key);
    const s = await waitFor(`${box} ${typed}`, async () => { const st = await a.state(); return ok(st) ? st : null; }, { timeout: 5000 }).catch(() => null);
    const text = await a.page.inputValue(`#${box}`);
    check(`typed ${box} ${JSON.stringify(typed)} acts as the slider`, !!s && text === shownText, JSON.stringify({ text, size: s?.app_circle_size }));
  }
  await a.page.click('.look-step[data-box="lookGapBox"][data-sign="1"]');
  await a.page.click('.look-step[data-box="lookSizeBox"][data-sign="-1"]');
  await waitFor('the step buttons', async () => { const s = await a.state(); return near(s.app_circle_gap, 0.004) && near(s.app_circle_size, 0.32); }, { timeout: 5000 })
    .then(() => check('the step buttons add 1 % of size and 0.1 % of gap', true),
      async (e) => check('the step buttons add 1 % of size and 0.1 % of gap', false, `${e.message} ${JSON.stringify(await a.state().then((s) => [s.app_circle_size, s.app_circle_gap]))}`));

  // Direction: in mode A the lit direction is applied with the align button.
  const lined = async (p, vertical) => waitFor(`${p.name}: layers in a ${vertical ? 'column' : 'row'}`, async () => {
    const rects = arranged(await p.state());
    if (rects.length < 2) return null;
    const along = rects.map((x) => (vertical ? x.y : x.x));
    const across = rects.map((x) => (vertical ? x.x : x.y));
    return across.every((v) => near(v, across[0])) && new Set(along.map((v) => v.toFixed(3))).size === rects.length ? rects : null;
  }, { timeout: 8000 }).catch(async () => { throw new Error(JSON.stringify(arranged(await p.state()))); });
  await a.page.click('.dir-btn[data-dir="selfV"]');
  await a.page.click('#dirAlign');
  await lined(a, true).then(() => check('mode A: vertical and align stack the layers', true), (e) => check('mode A: vertical and align stack the layers', false, e.message));
  await a.page.click('.dir-btn[data-dir="selfH"]');
  await a.page.click('#dirAlign');
  await lined(a, false).then(() => check('mode A: horizontal and align put them in a row', true), (e) => check('mode A: horizontal and align put them in a row', false, e.message));

  // Mode B: a direction button aligns at once; a B preset's guide goes with mode A.
  await a.page.click('#modeBBtn');
  await waitFor('alice in mode B', async () => (await a.state()).mode_b === true, { timeout: 10000 });
  await a.page.waitForSelector('#dirAlign', { state: 'hidden', timeout: 5000 });
  // Her own layer takes part in her personal arrangement only when shown.
  if (!(await a.page.isChecked('#showSelf'))) await a.page.click('#showSelf');
  await waitFor('alice shown to herself', async () => (await a.state()).b_show_self === true, { timeout: 5000 });
  await a.page.click('.dir-btn[data-dir="selfV"]');
  await lined(a, true).then(() => check('mode B: the direction button aligns at once', true), (e) => check('mode B: the direction button aligns at once', false, e.message));
  await waitFor('the personal presets shown', () => a.page.evaluate(() => document.getElementById('presetTitle').textContent === t('modeb.preset_title')), { timeout: 10000 });
  await a.page.fill('#presetName', 'GB');
  await a.page.click('#presetSave');
  await waitFor('GB selected with its guide button', () => a.page.evaluate(() => document.getElementById('presetList').value === 'GB' &&
    !document.getElementById('presetGuide').hidden), { timeout: 10000 });
  await a.page.click('#presetGuide');
  await waitFor('the B guide shown', async () => (await a.state()).layout_guide_on, { timeout: 30000 })
    .then(() => check('the guide button shows the B guide', true), (e) => check('the guide button shows the B guide', false, e.message));
  await a.page.click('#modeABtn');
  await waitFor('the B guide gone in mode A', async () => {
    const s = await a.state();
    return s.mode_b === false && !s.layout_guide_on;
  }, { timeout: 15000, interval: 50 }).then(() => check('a B guide goes when the page switches to mode A', true),
    (e) => check('a B guide goes when the page switches to mode A', false, e.message));
  check('and its bar with it', await a.page.isHidden('#guideBar'));
});
