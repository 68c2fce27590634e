// The screen share from the real page of one program, watched by a second program in the room, with
// an X server and windows of the test's own whose title bars are too short for the program to trim
// by itself: the trim picker appears after a window choice, for the avatar and for the shared screen,
// and the chosen preset is applied; C without a screen opens the source choice and starts the share
// once one is chosen; the other program sees the share; the corner, size and shape buttons move the
// frame; a frame set elsewhere is shown by the page; the viewer's personal arrangement lays the shared
// screen out in a grid or a row; "✖ Share nothing" ends the share. The background
// chosen on the entry screen reaches the avatar's layer; the share starts without the warning that
// its composite is missing. The viewer runs a canvas other than the default: its settings panel
// shows that size, and its grid swatch lets the canvas alpha through to the preview, where the
// other swatches keep a checkerboard.
// Run by test_page_share.sh in namespaces of its own.
import { runChecks, waitFor } from './room_harness.mjs';


// The share of a preview frame's pixels that are fully transparent.
function clearShare(f) {
  let n = 0;
  for (let i = 3; i < f.rgba.length; i += 4) n += f.rgba[i] === 0;
  return n / (f.w * f.h);
}
import { XDisplay } from './x_display.mjs';

const ROOM = 'SHR234';
const x = new XDisplay();

const layerOf = (s, name) => (s.layers ?? []).find((l) => l.name === name);

await runChecks('screen share page', async (room, check) => {
  const display = await x.start();
  // 12 rows of bar are too few for the program's own detection: it asks the page.
  await x.openWindow('Chat', 320, 240, 12);
  await x.openWindow('Game', 400, 300, 12);
  await room.startService();
  const [a, b] = await Promise.all([
    // The sharer sends its real canvas (the picture the share is made of), in the separate-mode flow.
    room.startProgram('sharer', { DISPLAY: display, MIRUN_SHELL: 'browser', MIRUN_GAMESHARE_AB: '0', MIRUN_DEBUG_SOURCE: 'off' }),
    room.startProgram('viewer', { MIRUN_CANVAS: '1920x1080' }),
  ]);
  const page = a.page;
  // A background chosen on the entry screen, for the own layer once there is one.
  await page.waitForSelector('body.ready');
  await page.check('#bgOn');
  await page.click('#bgPresets .swatch:nth-child(3)');
  await page.selectOption('#bgDir', '3');
  await a.enterByPage(ROOM);
  await b.enterByPage(ROOM);
  const aId = await a.userId();
  // Every toast the sharer's page shows, and how often it took the share state in.
  await page.evaluate(() => {
    window.__toasts = [];
    window.__shareSyncs = 0;
    const show = showToast, sync = syncShare;
    showToast = (text, ...rest) => { window.__toasts.push(String(text)); return show(text, ...rest); };
    syncShare = (s) => { if (s.share?.on) window.__shareSyncs++; return sync(s); };
  });

  // The viewer's settings panel shows the canvas in force; its grid swatch clears the preview's
  // transparent parts of their checkerboard, and the swatch "none" brings it back.
  check('the settings panel shows the canvas size in force', await waitFor('the output size shown',
    async () => (await b.page.inputValue('#outRes')) === '1920x1080', { timeout: 15000 }).then(() => true, () => false),
  await b.page.inputValue('#outRes'));
  const preview = await b.openPreview();
  const clearAfter = async (what, swatch, wanted) => {
    const since = preview.frames;
    await b.page.evaluate((c) => document.querySelector(`.swatch[data-color="${c}"]`).click(), swatch);
    return waitFor(what, async () => {
      if (preview.frames < since + 2) return null;
      const share = clearShare(preview.frame);
      return wanted(share) ? { share } : null;
    }, { timeout: 20000, interval: 250 }).then(() => true, () => false);
  };
  check('the preview is opaque before the grid', await clearAfter('an opaque preview', '', (c) => c === 0),
    preview.frame && clearShare(preview.frame));
  check('the grid swatch lets the canvas alpha into the preview', await clearAfter('clear pixels in the preview',
    '__grid__', (c) => c > 0.05), preview.frame && clearShare(preview.frame));
  check('the swatch "none" brings the checkerboard back', await clearAfter('an opaque preview again', '',
    (c) => c === 0), preview.frame && clearShare(preview.frame));
  const toastIs = (what, text) => waitFor(what, async () => (await page.textContent('#toastText')) === text, { timeout: 10000 })
    .then(() => true, () => false);
  const trimPickerShown = () => page.waitForSelector('#trimPicker:not([hidden])', { timeout: 10000 }).then(() => true, () => false);
  const chooseTrim = async (px) => {
    await page.check(`input[name="trimPreset"][value="${px}"]`);
    await page.click('#trimPickerOk');
  };

  // The avatar: a window whose bar the program can't find.
  await page.waitForSelector('#srcPicker:not([hidden])', { timeout: 10000 });
  await page.click('.src-kind[data-kind="window"]');
  await page.click('#srcList .src-entry >> text="Chat"');
  const avatarAsked = await trimPickerShown();
  check('the trim picker opens for the avatar window with none chosen first', avatarAsked &&
    await page.isChecked('input[name="trimPreset"][value="0"]'));
  if (avatarAsked) {
    await chooseTrim(40);
    check('the avatar trim is applied and told', await toastIs('the avatar trim toast', 'Trim applied: Chat'));
    const own = layerOf(await a.state(), 'WGC monitor 0');
    check('the chosen preset reaches the avatar layer', own && Math.abs(own.trim[0] - 40 / 240) < 1e-4, JSON.stringify(own?.trim));
  }
  const looks = (l) => JSON.stringify([l?.bg_rgba, l?.bg_rgba2, l?.grad_dir]);
  const entryBg = await waitFor('the entry background on the avatar layer', async () =>
    looks(layerOf(await a.state(), 'WGC monitor 0')) === '[[58,123,213,255],[0,210,255,255],3]', { timeout: 15000 })
    .then(() => true, () => false);
  check('the entry background reaches the own layer', entryBg, looks(layerOf(await a.state(), 'WGC monitor 0')));

  // The room's tiles carry a border, the shared screen's tile too.
  await a.must('set_global_border', { width: 8 });

  // C without a screen: the choice opens, "✖ Share nothing" first, then the program's lists.
  check('C is offered outside the unified flow', await page.isVisible('#modeCBtn'));
  check('no share slot before sharing', await page.isHidden('#shareRow'));
  await page.click('#modeCBtn');
  await page.waitForSelector('#shareSrcPicker:not([hidden]) .share-entry[data-kind="window"]', { timeout: 10000 });
  const entries = await page.evaluate(() => [...document.querySelectorAll('#shareSrcList .share-entry')]
    .map((e) => [e.dataset.kind, e.dataset.value ?? null]));
  const windows = await a.must('list_capture_windows');
  check('the choice lists none, the monitors and the windows', entries[0][0] === 'none' &&
    entries.filter(([k]) => k === 'monitor').length === (await a.must('list_capture_monitors')).length &&
    JSON.stringify(entries.filter(([k]) => k === 'window').map(([, v]) => v)) === JSON.stringify(windows), JSON.stringify(entries));
  await page.click('#shareSrcList .share-entry[data-kind="window"][data-value="Game"]');
  const sharing = await waitFor('the share running', async () => {
    const s = await a.state();
    return s.share?.on && s.share.game_layer ? s : null;
  }, { timeout: 20000 }).then((s) => s, () => null);
  check('choosing a screen starts the share', !!sharing);
  check('the page shows mode C with the frame controls', await waitFor('mode C on the page', () => page.evaluate(() =>
    document.body.classList.contains('mode-c') && document.getElementById('modeCBtn').classList.contains('on') &&
    !document.getElementById('shareFrame').hidden && !document.getElementById('modeABtn').classList.contains('on')),
  { timeout: 10000 }).then(() => true, () => false));
  // Two refreshes of the share state later the sharer's composite has been judged.
  await waitFor('two share refreshes', () => page.evaluate(() => window.__shareSyncs >= 2), { timeout: 20000 })
    .catch(() => {});
  const notComposed = await page.evaluate(() => t('room.share_not_composed'));
  check('the share starts with its composite ready and no warning', (await a.state()).share.composite_ready === true &&
    !(await page.evaluate(() => window.__toasts)).includes(notComposed), JSON.stringify(await page.evaluate(() => window.__toasts)));
  const label = await page.textContent('#shareSrcLabel');
  check('the slot names the shared screen', label === await page.evaluate(() => tf('room.share_src_cur', { name: 'Game' })), label);

  const gameAsked = await trimPickerShown();
  check('the trim picker opens for the shared window', gameAsked);
  if (gameAsked) {
    await chooseTrim(32);
    check('the game trim is told', await toastIs('the game trim toast', 'Trim applied: Game'));
    const game = layerOf(await a.state(), 'game screen');
    check('the chosen preset reaches the game screen', game && Math.abs(game.trim[0] - 32 / 300) < 1e-4, JSON.stringify(game?.trim));
  }

  const seen = await waitFor('the viewer seeing the share', async () => ((await b.state()).share?.sharer_ids ?? []).includes(aId),
    { timeout: 30000 }).then(() => true, () => false);
  check('the other program sees the share', seen, JSON.stringify((await b.state()).share));
  // The viewer draws the border round the shared screen's tile: its colour along the tile's edge.
  const bordered = await waitFor('the border round the shared tile', async () => {
    const tile = layerOf(await b.state(), `peer:${aId}`);
    const f = preview.frame;
    if (!tile?.share_recv || !f) return null;
    const [r, g, bl] = tile.border_rgb;
    const x0 = tile.rect.x * f.w, y0 = tile.rect.y * f.h, y1 = (tile.rect.y + tile.rect.h) * f.h;
    let near = 0, n = 0;
    for (let y = Math.round(y0 + (y1 - y0) * 0.3); y < y0 + (y1 - y0) * 0.7; y++) {
      n++;
      for (let x = Math.max(0, Math.round(x0) - 3); x <= Math.round(x0) + 3; x++) {
        const i = (y * f.w + x) * 4;
        if (Math.abs(f.rgba[i] - r) + Math.abs(f.rgba[i + 1] - g) + Math.abs(f.rgba[i + 2] - bl) < 60) { near++; break; }
      }
    }
    return n > 0 && near / n > 0.9 ? { near, n } : null;
  }, { timeout: 20000, interval: 300 }).then(() => true, (e) => e.message);
  check('a share keeps the tile\'s border', bordered === true, bordered);

  // The viewer's personal arrangement lays the shared screens out in a grid or a row from its page.
  await b.page.click('#modeBBtn');
  await b.page.waitForSelector('#bShareTpls:not([hidden])', { timeout: 10000 }).then(() => check('B offers a row and a grid of shared screens', true),
    (e) => check('B offers a row and a grid of shared screens', false, e.message));
  const whole = (r) => r && Math.abs(r.x) < 1e-4 && Math.abs(r.y) < 1e-4 && Math.abs(r.w - 1) < 1e-4 && Math.abs(r.h - 1) < 1e-4;
  for (const name of ['share_grid', 'share_h']) {
    await b.page.click(`.b-share-tpl[data-tpl="${name}"]`);
    const laid = await waitFor(`${name} on the viewer`, async () => {
      const s = await b.state();
      const tile = layerOf(s, `peer:${aId}`);
      // Shown whole: no mask, or the 16:9 frame the shared picture was made in (which carries the border).
      return s.mode_b && s.app_template === name && whole(tile?.rect) && ['none', 'rect169'].includes(tile.mask) ? s : null;
    }, { timeout: 10000 }).then(() => true, async () => {
      const s = await b.state();
      const tile = layerOf(s, `peer:${aId}`);
      return JSON.stringify([s.app_template, tile?.rect, tile?.mask]);
    });
    check(`${name}: the one shared screen fills the personal canvas`, laid === true, laid);
    check(`${name}: its button lit`, await waitFor('the button lit', () => b.page.evaluate((n) =>
      document.querySelector(`.b-share-tpl[data-tpl="${n}"]`).classList.contains('on'), name), { timeout: 5000 }).then(() => true, () => false));
  }
  await b.page.click('#modeABtn');
  await waitFor('the viewer back in A', async () => !(await b.state()).mode_b, { timeout: 10000 });

  // The frame: corner, size and shape reach the program; the program's frame comes back to the page.
  const rect = async () => (await a.state()).share;
  await page.click('.share-pos[data-pos="tl"]');
  await page.evaluate(() => {
    const s = document.getElementById('shareSize');
    s.value = '50';
    s.dispatchEvent(new Event('input', { bubbles: true }));
  });
  await page.click('.share-shape[data-shape="circle"]');
  const framed = await waitFor('the frame at the top left', async () => {
    const s = await rect();
    const [fx, fy, , fh] = s.avatar_rect;
    return fx < 0.1 && fy < 0.1 && Math.abs(fh - 0.5) < 1e-3 && s.avatar_shape === 'circle' ? s : null;
  }, { timeout: 10000 }).then((s) => s, () => null);
  check('corner, size and shape change the share frame', !!framed, JSON.stringify(await rect()));
  await a.must('set_share_avatar_rect', { pos: 'br', size: 0.25, shape: 'rect169' });
  const restored = await waitFor('the page showing the program\'s frame', () => page.evaluate(() =>
    document.querySelector('.share-pos.on')?.dataset.pos === 'br' && document.getElementById('shareSize').value === '25' &&
    document.querySelector('.share-shape.on')?.dataset.shape === 'rect169'), { timeout: 10000 }).then(() => true, () => false);
  check('the page shows the frame the program holds', restored);

  // "✖ Share nothing" ends the share and closes the slot.
  await page.click('#shareSrcBtn');
  await page.click('#shareSrcList .share-entry[data-kind="none"]');
  const ended = await waitFor('the share ended', async () => {
    const s = await a.state();
    return !s.share.on && !layerOf(s, 'game screen');
  }, { timeout: 20000 }).then(() => true, () => false);
  check('no share ends the share and its screen', ended, JSON.stringify((await a.state()).share));
  check('the page leaves mode C', await waitFor('mode C off', () => page.evaluate(() =>
    !document.body.classList.contains('mode-c') && document.getElementById('shareRow').hidden &&
    document.getElementById('modeABtn').classList.contains('on')), { timeout: 10000 }).then(() => true, () => false));
  const gone = await waitFor('the viewer seeing the share end', async () => !((await b.state()).share?.sharer_ids ?? []).includes(aId),
    { timeout: 30000 }).then(() => true, () => false);
  check('the other program sees the share end', gone);
}, { deadlineMs: 150000 });
