// The room screen against real programs: three in one room, two driving their pages. The stage
// shows the other's picture; a click selects what hit_test names; a drag, a resize from the
// north-west handle and a held arrow key send their rectangles as the stage promises and reach the
// other program; the layer list shows the order front first and reorders by dragging; property
// controls reach the program and the room; a peer's name stays text; a kick returns the page to
// the entry screen. Run by test_page_room.sh in namespaces of its own.
import { Program, regionStats, runChecks, sleep, waitFor } from './room_harness.mjs';
import { inRoom, onEntry, recordCalls, recordHitTests } from './page_probe.mjs';

const ROOM = 'PGR234';
const HOSTILE = '<img src=x onerror=window.__pwned=1>';
const near = (a, b, eps = 1e-4) => Math.abs(a - b) <= eps;

// The page's mirror of a layer by key, with its index.
const mirror = (page, key) => page.evaluate((k) => {
  const idx = layers.findIndex((l) => l.name === k);
  return idx < 0 ? null : { idx, ...layers[idx], selected };
}, key);

async function layerIn(p, key) {
  const s = await p.state();
  const idx = s.layers.findIndex((l) => l.name === key);
  return idx < 0 ? null : { idx, ...s.layers[idx] };
}

// Stage pixel coordinates (page CSS pixels) of canvas fractions.
async function stagePoint(page, fx, fy) {
  const box = await page.locator('#overlay').boundingBox();
  return { x: box.x + fx * box.width, y: box.y + fy * box.height, box };
}

async function joinByPage(p) {
  await p.page.waitForSelector('body.ready');
  await p.page.fill('#entryCode', ROOM);
  await p.page.click('#joinBtn');
  await p.page.waitForSelector('#roomScreen:not([hidden])');
}

// The test pattern of `key` on the page's own preview canvas, inside the layer's rectangle.
async function patternShown(p, key) {
  return waitFor(`${p.name}: the pattern of ${key} on the stage`, async () => {
    const l = await mirror(p.page, key);
    if (!l) return null;
    const f = await p.page.evaluate(({ x, y, w, h }) => {
      const c = document.getElementById('preview');
      const x0 = Math.round((x + w * 0.3) * c.width), y0 = Math.round((y + h * 0.4) * c.height);
      const x1 = Math.round((x + w * 0.7) * c.width), y1 = Math.round((y + h * 0.7) * c.height);
      const copy = new OffscreenCanvas(c.width, c.height).getContext('2d');
      copy.drawImage(c, 0, 0);
      const d = copy.getImageData(x0, y0, Math.max(1, x1 - x0), Math.max(1, y1 - y0));
      return { w: d.width, h: d.height, rgba: Array.from(d.data) };
    }, l.rect);
    const stats = regionStats(f, 0, 0, f.w, f.h);
    return stats.saturatedShare > 0.6 ? stats : null;
  }, { timeout: 60000, interval: 500 });
}

await runChecks('room screen', async (room, check) => {
  await room.startService();
  // CPU composition, for its 640 × 360 preview: three programs and their pages share a small machine.
  const env = { MIRUN_GPU: '0' };
  const [a, b, c] = await Promise.all(['alice', 'bob', 'carol'].map((n) => room.startProgram(n, env)));
  for (const p of [a, c]) p.page.on('dialog', (d) => d.dismiss());

  await joinByPage(a);
  const idA = await a.userId();
  await room.waitJoined(ROOM, idA);
  await waitFor('alice hosts', async () => (await a.state()).is_host);
  await b.enter(ROOM, HOSTILE);
  await joinByPage(c);
  const [idB, idC] = [await b.userId(), await c.userId()];
  const keyB = `peer:${idB}`;
  const keyC = `peer:${idC}`;
  await a.waitPeerLayer(idB, 40000);
  await a.waitPeerLayer(idC, 40000);
  await b.waitPeerLayer(idC, 40000);
  await waitFor('both peers in alice\'s mirror', async () => (await mirror(a.page, keyB)) && (await mirror(a.page, keyC)));

  // A peer's name is shown as text, never markup.
  await waitFor('the hostile name in the list', () => a.page.evaluate((n) =>
    [...document.querySelectorAll('.layer-label')].some((e) => e.textContent === n), HOSTILE));
  check('a hostile name stays text', await a.page.evaluate(() => window.__pwned === undefined &&
    document.querySelector('#layerList img') === null));

  await patternShown(a, keyC);
  await patternShown(c, `peer:${idA}`);
  check('each stage shows the other\'s picture', true);

  // The list shows the program's order, front first, without the game screen.
  const listed = await a.page.evaluate(() => [...document.querySelectorAll('.layer-row')].map((r) => r.dataset.name));
  const order = (await a.state()).layers.map((l) => l.name).filter((n) => n !== 'game screen').reverse();
  check('layer list front first', JSON.stringify(listed) === JSON.stringify(order), `${listed} vs ${order}`);

  // A press on the stage selects what the program's hit test answered the page. The test pattern's
  // green band is keyed out by the automatic green key and is no hit while it passes the centre, so
  // the key is off for the layers pressed; presses still repeat while the page's mirror catches up.
  for (const key of [keyB, keyC]) await a.must('set_chroma', { idx: (await mirror(a.page, key)).idx, on: false });
  // Both peers start on the same default rectangle: bob's goes aside, so that a press on carol's
  // centre names carol's whichever is in front.
  await a.must('set_layer_rect', { idx: (await mirror(a.page, keyB)).idx, x: 0.72, y: 0.7, w: 0.25, h: 0.25 });
  await waitFor('bob\'s layer aside in the mirror', async () => near((await mirror(a.page, keyB)).rect.x, 0.72), { timeout: 10000 });
  const calls = await recordCalls(a.page, ['set_layer_rect', 'set_layer_name']);
  const hits = await recordHitTests(a.page);
  const pressOn = async (key) => {
    for (let tries = 0; tries < 20; tries++) {
      const l = await mirror(a.page, key);
      const p = await stagePoint(a.page, l.rect.x + l.rect.w / 2, l.rect.y + l.rect.h / 2);
      await a.page.mouse.move(p.x, p.y);
      const downAt = Date.now();
      await a.page.mouse.down();
      const hit = await waitFor('the page\'s hit test', () => hits.find((h) => h.at >= downAt), { timeout: 10000, interval: 20 });
      if (hit.answer === l.idx) return { p, hit, l };
      await a.page.mouse.up();
      await sleep(150);
    }
    throw new Error(`no hit test named ${key} (index ${(await mirror(a.page, key))?.idx}); the last answers: ${JSON.stringify(hits.slice(-3))}`);
  };
  let lb = await mirror(a.page, keyC);
  let { p: pt } = await pressOn(keyC);
  await a.page.mouse.up();
  await waitFor('a selection', () => a.page.evaluate(() => selected >= 0));
  check('a press selects the hit-test layer', (await a.page.evaluate(() => selected)) === lb.idx &&
    (await a.page.textContent('#selName')) === (lb.display_name || await a.page.evaluate(() => t('room.role_guest'))));

  // A drag sends one rectangle, on release, with the near edge snapped to 0.25.
  const before0 = calls.set_layer_rect.length;
  ({ p: pt, l: lb } = await pressOn(keyC));
  const selectedIdx = lb.idx;
  const start = lb.rect;
  const { box } = pt;
  const dxFrac = 0.25 + 0.008 - start.x;
  for (let i = 1; i <= 10; i++) await a.page.mouse.move(pt.x + (dxFrac * box.width * i) / 10, pt.y, { steps: 2 });
  check('no rectangle sent while dragging', calls.set_layer_rect.length === before0, `${calls.set_layer_rect.length}`);
  await a.page.mouse.up();
  await waitFor("the rectangle sent", () => calls.set_layer_rect.length > before0, { timeout: 5000 });
  await sleep(500);
  const sent = calls.set_layer_rect.slice(before0);
  check('one set_layer_rect per drag', sent.length === 1, JSON.stringify(sent.map((s) => s.args)));
  check('the near edge snapped to 0.25', sent[0].args.x === 0.25 && sent[0].args.idx === selectedIdx &&
    near(sent[0].args.w, start.w) && near(sent[0].args.h, start.h), JSON.stringify(sent[0].args));
  await waitFor('bob sees the new rectangle', async () => {
    const l = await layerIn(b, keyC);
    return l && near(l.rect.x, 0.25) && near(l.rect.y, sent[0].args.y);
  }, { timeout: 10000 });
  check('the other program has the new rectangle', true);

  // The north-west handle, dragged past the opposite corner: 0.04 wide, bottom-right kept.
  const r0 = (await mirror(a.page, keyC)).rect;
  const nw = await stagePoint(a.page, r0.x, r0.y);
  await a.page.mouse.move(nw.x, nw.y);
  await a.page.mouse.down();
  await a.page.mouse.move(nw.x + r0.w * box.width * 1.5, nw.y + r0.h * box.height * 1.5, { steps: 8 });
  await a.page.mouse.up();
  await waitFor('the resize sent', () => calls.set_layer_rect.length === before0 + 2, { timeout: 5000 });
  const rs = calls.set_layer_rect[before0 + 1].args;
  check('minimum width 0.04, aspect kept', near(rs.w, 0.04) && near(rs.w / rs.h, r0.w / r0.h, 1e-3), JSON.stringify(rs));
  check('bottom-right corner kept', near(rs.x + rs.w, r0.x + r0.w) && near(rs.y + rs.h, r0.y + r0.h), JSON.stringify({ rs, r0 }));

  // An arrow key moves the layer one canvas pixel; the last rectangle sent has it. (The key
  // repeat timing is checked on a page without a preview, which this machine can answer in time.)
  const before = calls.set_layer_rect.length;
  const x0 = (await mirror(a.page, keyC)).rect.x;
  await a.page.keyboard.press('ArrowRight');
  await waitFor('the nudge sent', () => calls.set_layer_rect.length > before, { timeout: 5000 });
  await sleep(600);
  const last = calls.set_layer_rect[calls.set_layer_rect.length - 1].args;
  check('an arrow key nudges one pixel', near(last.x, x0 + 1 / 1280, 1e-6) && last.idx === selectedIdx, JSON.stringify({ last, x0 }));

  // Dragging the back-most row onto the front-most moves it to the front.
  const rows = a.page.locator('.layer-row');
  const backName = await rows.last().getAttribute('data-name');
  // Both boxes at once: a refresh redraws the list.
  const [grip, top] = await a.page.evaluate(() => {
    const all = document.querySelectorAll('.layer-row');
    const box = (e) => { const r = e.getBoundingClientRect(); return { x: r.x, y: r.y, width: r.width, height: r.height }; };
    return [box(all[all.length - 1].querySelector('.grip')), box(all[0])];
  });
  await a.page.mouse.move(grip.x + grip.width / 2, grip.y + grip.height / 2);
  await a.page.mouse.down();
  await a.page.mouse.move(top.x + top.width / 2, top.y + top.height / 2, { steps: 6 });
  await a.page.mouse.up();
  await waitFor('the row at the front of the canvas', async () => {
    const s = await a.state();
    return s.layers[s.layers.length - 1].name === backName;
  }, { timeout: 10000 });
  const firstRow = await waitFor('the list redrawn', async () => (await rows.first().getAttribute('data-name')) === backName);
  check('a drag in the list reorders the canvas', firstRow);

  // Property controls of the selected layer, then the lock.
  await a.page.evaluate((k) => selectLayer(layers.findIndex((l) => l.name === k)), keyC);
  await a.page.click('.mask-btn[data-mask="circle"]');
  await a.page.fill('#propRingColor', '#ff2040');
  await a.page.fill('#propRingWidth', '7');
  await a.page.fill('#propBg1', '#20a0ff');
  await a.page.fill('#propName', 'ボブ');
  await a.page.check('#propLocked');
  const wanted = (l) => l && l.mask === 'circle' && JSON.stringify(l.border_rgb) === '[255,32,64]' && near(l.border_width, 7) &&
    l.locked === true;
  const onA = await waitFor('alice\'s program has the properties', async () => {
    const l = await layerIn(a, keyC);
    return wanted(l) && JSON.stringify(l.bg_rgba.slice(0, 3)) === '[32,160,255]' && l.bg_rgba[3] > 0 ? l : null;
  }, { timeout: 10000 }).catch(async (e) => check('alice\'s program has the properties', false, `${e.message} ${JSON.stringify(await layerIn(a, keyC))}`));
  if (onA) check('alice\'s program has the properties', true);
  // A peer layer's name is the peer's own, which the program keeps showing; the page sends the
  // typed name all the same.
  const named = calls.set_layer_name[calls.set_layer_name.length - 1]?.args;
  check('the typed name sent for the layer', named && named.name === 'ボブ' && named.idx === onA?.idx, JSON.stringify(named));
  await waitFor('bob has the shared properties', async () => wanted(await layerIn(b, keyC)), { timeout: 10000 })
    .then(() => check('the other program has the properties', true), (e) => check('the other program has the properties', false, e.message));
  // The name-card style goes whole with each change.
  await a.page.selectOption('#ncTiming', 'speak');
  await a.page.fill('#ncFontSize', '40');
  await waitFor('the name-card style in the program', async () => {
    const nc = (await a.state()).namecard;
    return nc.timing === 'speak' && near(nc.font_size, 40);
  }, { timeout: 10000 }).then(() => check('name-card style reaches the program', true),
    async (e) => check('name-card style reaches the program', false, `${e.message} ${JSON.stringify((await a.state()).namecard)}`));

  const lockedRect = (await mirror(a.page, keyC)).rect;
  const lp = await stagePoint(a.page, lockedRect.x + lockedRect.w / 2, lockedRect.y + lockedRect.h / 2);
  const sentBefore = calls.set_layer_rect.length;
  await a.page.keyboard.press('ArrowLeft');
  await a.page.mouse.move(lp.x, lp.y);
  await a.page.mouse.down();
  await a.page.mouse.move(lp.x + 80, lp.y + 40, { steps: 4 });
  await a.page.mouse.up();
  await sleep(500);
  // A refresh in between brings the program's own rounding of the same place.
  const lockedNow = (await mirror(a.page, keyC)).rect;
  check('a locked layer is not moved or nudged', calls.set_layer_rect.length === sentBefore &&
    ['x', 'y', 'w', 'h'].every((k) => Math.abs(lockedNow[k] - lockedRect[k]) < 1e-6),
    `${JSON.stringify(calls.set_layer_rect.slice(sentBefore))} ${JSON.stringify(lockedRect)} → ${JSON.stringify(lockedNow)}`);

  // A kick: the program's notice in the page's language and the entry screen within one refresh;
  // the status bar speaks that language too.
  await c.page.evaluate(() => setLang('de'));
  await waitFor('carol\'s status bar in German', async () => (await c.page.textContent('#previewStatus')) === 'Vorschau: verbunden' &&
    /^Ausgabe: \d+x\d+@\d+$/.test(await c.page.textContent('#outStatus')), { timeout: 5000 })
    .then(() => check('the status bar in the page\'s language', true), (e) => check('the status bar in the page\'s language', false, e.message));
  const kicked = Date.now();
  await a.must('kick_peer', { target: idC, duration: 300 });
  await waitFor('carol on the entry screen', () => onEntry(c.page), { timeout: 4000, interval: 50 });
  const took = Date.now() - kicked;
  const kickText = await c.page.textContent('#toastText');
  check('kick: the notice in the page\'s language', (await c.page.isVisible('#toast')) &&
    kickText === 'Der Host hat dich aus dem Raum entfernt (du kannst etwa 5 Min. lang nicht zurückkommen)', `${kickText} ${took} ms`);
  check('kick: back on the entry screen', !(await inRoom(c.page)) &&
    (await c.page.textContent('#roomStatus')) === await c.page.evaluate(() => t('zediz.header.not_joined')));
}, { deadlineMs: 280000 });
