// The avatar popup on the host's page against two real programs in a room under Xvfb: it opens
// beside the selected layer, flips to its left near the window's edge and steps aside while
// trimming; its sliders, resets, brightening and cursor hiding reach the program and move the
// side panel's sliders; a room item gets none; on the other participant's shared tile a share
// template and the reset reach that participant; while the host shares too a template sets the
// own frame and "all" reaches every sharer; the own camera gets the cut-out row. Run by
// test_page_popup.sh in namespaces of its own.
import { execFileSync } from 'node:child_process';
import { join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { runChecks, waitFor } from './room_harness.mjs';
import { XDisplay } from './x_display.mjs';

const ROOM = 'POP234';
const PHOTO = fileURLToPath(new URL('../../src/capture/camcut/testdata/astronaut.png', import.meta.url));
const OWN = 'WGC monitor 0';
const near = (a, b, eps = 1e-3) => Math.abs(a - b) <= eps;
const x = new XDisplay();

await runChecks('avatar popup', async (room, check) => {
  const display = await x.start();
  await room.startService();
  const shell = { DISPLAY: display, MIRUN_SHELL: 'browser' };
  // Bob publishes his real composite, so that his share reaches the room as a share.
  const [a, b] = await Promise.all([
    room.startProgram('alice', { ...shell, MIRUN_GPU: '0', MIRUN_FAKE_CAMERA: PHOTO }),
    room.startProgram('bob', { ...shell, MIRUN_DEBUG_SOURCE: '' }),
  ]);
  const page = a.page;
  page.on('dialog', (d) => d.dismiss());
  await page.waitForSelector('body.ready');
  await page.fill('#entryCode', ROOM);
  await page.click('#joinBtn');
  await page.waitForSelector('#roomScreen:not([hidden])');
  await waitFor('alice hosts', async () => (await a.state()).is_host);
  await page.waitForSelector('#srcPicker:not([hidden])', { timeout: 10000 });
  await page.click('.src-kind[data-kind="monitor"]');
  const ownLayer = async (p = a) => ((await p.state()).layers ?? []).find((l) => l.name === OWN);
  await waitFor('alice: her monitor layer', ownLayer, { timeout: 20000 });
  await b.must('set_capture_source', { kind: 'monitor', value: '0' });
  await b.enter(ROOM);
  const idB = await b.userId();
  const idA = await a.userId();
  await a.waitPeerLayer(idB, 40000);
  await b.waitPeerLayer(idA, 40000);

  const select = async (name) => {
    await page.evaluate(() => refreshRoom());
    await page.click(`#layerList li[data-name="${name}"]`);
  };
  const box = () => page.evaluate(() => {
    const el = document.getElementById('avatarPopup');
    const r = el.getBoundingClientRect();
    return { hidden: el.hidden, left: r.left, right: r.right, top: r.top, width: r.width, win: innerWidth };
  });
  // The selected layer's edges on the page, in window pixels.
  const layerEdges = () => page.evaluate(() => {
    const s = document.getElementById('stage').getBoundingClientRect();
    const r = layers[selected].rect;
    return { left: s.left + r.x * s.width, right: s.left + (r.x + r.w) * s.width };
  });

  await waitFor('alice: a row for her layer', () => page.$(`#layerList li[data-name="${OWN}"]`), { timeout: 10000 });
  await select(OWN);
  await waitFor('the popup', async () => !(await box()).hidden, { timeout: 5000 }).catch(() => {});
  const beside = await box();
  const edges = await layerEdges();
  check('the popup opens 8 px right of the selected layer, 230 px wide', !beside.hidden &&
    near(beside.left, edges.right + 8, 1) && near(beside.width, 230, 0.5), JSON.stringify({ beside, edges }));

  const idxOwn = await page.evaluate((n) => layers.findIndex((l) => l.name === n), OWN);
  await a.must('set_layer_rect', { idx: idxOwn, x: 0.8, y: 0.1, w: 0.4, h: 0.4 });
  await page.evaluate(() => refreshRoom());
  const flipped = await waitFor('the popup on the left', async () => {
    const bx = await box();
    const e = await layerEdges();
    return near(bx.right, e.left - 8, 1) ? { bx, e } : null;
  }, { timeout: 5000 }).catch(async () => ({ bx: await box(), e: await layerEdges() }));
  check('near the window\'s edge it opens to the left, inside the window', near(flipped.bx.right, flipped.e.left - 8, 1) &&
    flipped.bx.left >= 8 && flipped.bx.right <= flipped.bx.win - 8, JSON.stringify(flipped));
  await a.must('set_layer_rect', { idx: idxOwn, x: 0.1, y: 0.1, w: 0.4, h: 0.4 });
  await page.evaluate(() => refreshRoom());

  // Sliders: the program's layer, the popup's display and the side panel follow.
  const slide = (id, v) => page.evaluate(([i, val]) => {
    const el = document.getElementById(i);
    el.value = String(val);
    el.dispatchEvent(new Event('input', { bubbles: true }));
  }, [id, v]);
  await slide('ppZoom', 150);
  await slide('ppX', -20);
  await slide('ppY', 30);
  await slide('ppThresh', 70);
  const moved = await waitFor('alice: the new framing', async () => {
    const l = await ownLayer();
    return near(l.avatar_scale, 1.5) && near(l.avatar_offset[0], -0.2) && near(l.avatar_offset[1], 0.3) && near(l.threshold, 0.7) ? l : null;
  }, { timeout: 10000 }).catch(async () => ownLayer());
  check('zoom, X, Y and threshold reach the program', near(moved.avatar_scale, 1.5) && near(moved.threshold, 0.7) &&
    near(moved.avatar_offset[0], -0.2) && near(moved.avatar_offset[1], 0.3), JSON.stringify(moved));
  const shown = await page.evaluate(() => ['ppZoomOut', 'ppXOut', 'ppYOut', 'propZoom', 'propX', 'propY', 'propThresh']
    .map((id) => document.getElementById(id)[id.startsWith('prop') ? 'value' : 'textContent']));
  check('the popup shows 1.5x, -20, +30 and the side panel\'s sliders follow',
    JSON.stringify(shown) === JSON.stringify(['1.5x', '-20', '+30', '150', '-20', '30', '70']), JSON.stringify(shown));
  await waitFor('bob: alice\'s framing', async () => {
    const l = ((await b.state()).layers ?? []).find((p) => p.name === `peer:${idA}`);
    return l && near(l.avatar_scale, 1.5) && near(l.avatar_offset[0], -0.2);
  }, { timeout: 15000 }).then(() => check('the framing reaches the other program', true),
    async (e) => check('the framing reaches the other program', false, `${e.message} ${JSON.stringify((await b.state()).layers)}`));

  await page.click('.pp-reset[data-for="ppZoom"]');
  const afterOne = await waitFor('zoom back', async () => {
    const l = await ownLayer();
    return near(l.avatar_scale, 1) ? l : null;
  }, { timeout: 10000 }).catch(async () => ownLayer());
  check('a slider\'s reset puts only that value back', near(afterOne.avatar_scale, 1) && near(afterOne.threshold, 0.7), JSON.stringify(afterOne));
  await page.evaluate(() => { document.getElementById('fitMsg').textContent = 'old'; });
  await page.click('#ppResetAll');
  const afterAll = await waitFor('all back', async () => {
    const l = await ownLayer();
    return near(l.avatar_offset[0], 0) && near(l.avatar_offset[1], 0) && near(l.threshold, 0.5) ? l : null;
  }, { timeout: 10000 }).catch(async () => ownLayer());
  const resetShown = await page.evaluate(() => [document.getElementById('fitMsg').textContent, localStorage.getItem('mirun-autofit-shot')]);
  check('reset all puts 100, 0, 0, 50 back, clears the fit message and remembers "up"', near(afterAll.avatar_scale, 1) &&
    near(afterAll.avatar_offset[0], 0) && near(afterAll.threshold, 0.5) && JSON.stringify(resetShown) === '["","up"]',
    JSON.stringify({ afterAll, resetShown }));
  // A framing button's auto-fit answers the page through the bridge, fitted or with the reason.
  await page.evaluate(() => document.querySelector('.shot-btn[data-shot="up"]').click());
  const fitShown = await waitFor('the auto-fit answer', async () => {
    const t = await page.evaluate(() => document.getElementById('fitMsg').textContent);
    return t !== '…' ? { t } : null;
  }, { timeout: 15000 }).catch(() => null);
  check('an auto-fit from the side panel answers the page', fitShown !== null && !/invalid args|<no answer>/.test(fitShown.t),
    JSON.stringify(fitShown));

  // Brightening while speaking, and the cursor of the captured monitor.
  check('the cursor row shows for the own monitor', await page.isVisible('#ppCursorRow') && await page.isChecked('#ppCursor'));
  await page.click('#ppBrighten');
  await page.click('#ppCursor');
  await waitFor('brightening and the cursor', async () => (await ownLayer()).brighten_on_speak === true &&
    (await a.must('get_capture_cursor_hidden')) === false, { timeout: 10000 })
    .then(() => check('brightening and cursor hiding reach the program', true),
      async (e) => check('brightening and cursor hiding reach the program', false, `${e.message} ${JSON.stringify(await ownLayer())}`));

  // Closed: not again for this selection, even after a refresh; a new selection opens it again.
  await page.click('#ppClose');
  await page.evaluate(() => refreshRoom());
  await page.waitForTimeout(300);
  const staysShut = (await box()).hidden;
  await page.click(`#layerList li[data-name="peer:${idB}"]`);
  await page.click(`#layerList li[data-name="${OWN}"]`);
  check('a closed popup stays shut for its selection and opens for the next', staysShut && !(await box()).hidden);
  await page.click('#trimBtn');
  const whileTrim = (await box()).hidden;
  await page.click('#trimCancel');
  check('the popup steps aside while trimming', whileTrim && !(await box()).hidden);

  // A room item has its own menu.
  const item = join(room.work, 'item.png');
  execFileSync('convert', ['-size', '64x64', 'xc:#ff8000', item]);
  await page.setInputFiles('#itemFile', item);
  const itemName = await waitFor('alice: her room item', async () =>
    ((await a.state()).layers ?? []).find((l) => l.name.startsWith('item:'))?.name, { timeout: 20000 });
  await select(itemName);
  check('a room item gets no popup', (await page.evaluate(() => layers[selected]?.name)) === itemName && (await box()).hidden);

  // Bob shares a screen; on his tile the host's templates and values go to him.
  await b.must('set_game_source', { kind: 'monitor', value: '0' });
  await waitFor('bob: a game screen', async () => ((await b.state()).layers ?? []).some((l) => l.name === 'game screen'), { timeout: 20000 });
  await b.must('set_share_mode', { on: true });
  await waitFor('alice: bob shares', async () => ((await a.state()).share?.sharer_ids ?? []).map(String).includes(idB), { timeout: 40000 });
  await select(`peer:${idB}`);
  const rows = await page.evaluate(() => ['ppShareRow', 'ppShotRow', 'ppBrightenRow'].map((id) => document.getElementById(id).hidden));
  check('on a shared tile the templates replace framing and the local rows', JSON.stringify(rows) === '[false,true,true]', JSON.stringify(rows));
  await slide('ppZoom', 200);
  await page.click('.pp-tpl[data-tpl="6"]');
  const bobShare = async () => {
    const s = await b.state();
    return { share: s.share, own: (s.layers ?? []).find((l) => l.name === OWN) };
  };
  const styled = await waitFor('bob: the circle at the top left', async () => {
    const s = await bobShare();
    const [rx, ry, , rh] = s.share.avatar_rect;
    return s.share.avatar_shape === 'circle' && rx < 0.5 && ry < 0.5 && near(rh, 0.33, 0.02) && near(s.own?.avatar_scale, 2) ? s : null;
  }, { timeout: 15000 }).catch(bobShare);
  check('a share template with the popup\'s zoom reaches the sharing participant', styled.share.avatar_shape === 'circle' &&
    near(styled.own?.avatar_scale, 2), JSON.stringify(styled));
  const zoomShown = () => page.evaluate(() => document.getElementById('ppZoom').value);
  await page.evaluate(() => refreshRoom());
  const kept = await zoomShown();
  await select(OWN);
  await select(`peer:${idB}`);
  const again = await zoomShown();
  check('the host\'s values stay for the selected tile and start from the defaults on a new selection',
    kept === '200' && again === '100', JSON.stringify({ kept, again }));
  await page.click('#ppResetAll');
  const reset = await waitFor('bob: the default frame', async () => {
    const s = await bobShare();
    const [rx, ry] = s.share.avatar_rect;
    return s.share.avatar_shape === 'rect169' && rx > 0.5 && ry > 0.5 && near(s.own?.avatar_scale, 1) ? s : null;
  }, { timeout: 15000 }).catch(bobShare);
  check('reset all on a shared tile sends the default frame and values', reset.share.avatar_shape === 'rect169' &&
    near(reset.own?.avatar_scale, 1), JSON.stringify(reset));

  // Alice shares too: on her own bundle a template sets her frame, and "all" gives that template
  // to bob as well.
  await a.must('set_game_source', { kind: 'monitor', value: '0' });
  await waitFor('alice: a game screen', async () => ((await a.state()).layers ?? []).some((l) => l.name === 'game screen'), { timeout: 20000 });
  await a.must('set_share_mode', { on: true });
  await waitFor('alice: sharing', async () => (await a.state()).share?.on, { timeout: 10000 });
  await select(OWN);
  const own = await page.evaluate(() => ({
    game: isGameLayer(layers[selected]), target: popupTarget.idx === layers.findIndex(isOwnAvatarLayer),
    rows: ['ppShareRow', 'ppShotRow', 'ppColorRow'].map((id) => document.getElementById(id).hidden),
  }));
  check('on the own shared bundle the popup acts on the avatar, with templates in place of framing and colours',
    own.game && own.target && JSON.stringify(own.rows) === '[false,true,true]', JSON.stringify(own));
  const frameIs = (p, shape, size) => waitFor(`${p.name}: a ${shape} frame of ${size} at the bottom right`, async () => {
    const sh = (await p.state()).share;
    const [rx, ry, , rh] = sh.avatar_rect;
    return sh.avatar_shape === shape && rx > 0.3 && ry > 0.3 && near(rh, size, 0.02) ? sh : null;
  }, { timeout: 15000 }).then(() => true, async (e) => `${e.message} ${JSON.stringify((await p.state()).share)}`);
  await page.click('.pp-tpl[data-tpl="0"]');
  const mine = await frameIs(a, 'rect169', 0.5);
  check('a template on the own share sets its frame', mine === true, mine);
  await page.click('#ppTplAll');
  const bobs = await frameIs(b, 'rect169', 0.5);
  check('"all" gives the last template to every sharing participant', bobs === true, bobs);

  // A camera instead of the monitor: the cut-out row in place of the cursor row.
  await page.click('#avatarSrcBtn');
  await page.click('.src-kind[data-kind="camera"]');
  await waitFor('alice: the camera', async () => (await ownLayer())?.src_w === 256, { timeout: 20000 });
  await select(OWN);
  const camRows = await page.evaluate(() => ['ppCutoutRow', 'ppCursorRow'].map((id) => document.getElementById(id).hidden));
  const cutBefore = (await a.state()).camera_cutout;
  await page.click('#ppCutout');
  const cutAfter = await waitFor('the cut-out switched', async () => (await a.state()).camera_cutout !== cutBefore, { timeout: 10000 })
    .then(() => true, () => false);
  check('for the own camera the popup offers the cut-out, not the cursor, and switches it', JSON.stringify(camRows) === '[false,true]' &&
    cutAfter, JSON.stringify({ camRows, cutBefore, cutAfter }));
}, { deadlineMs: 150000 });
