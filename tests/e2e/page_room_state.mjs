// What a room leaves behind on the page: out of the room (turned away at the door) the background
// menu goes, and the entry screen says why in the page's language; a fit's message goes with the
// freeze it spoke of or the selection it was for; while the host arranges, a participant's side
// panel shows the shape and border the room's layers have; the C button shows in either share flow;
// entering lights its hints; the avatar popup leaves the neighbours free; the photo timer is kept.
// The page runs from its files with a stand-in bridge. Run by test_page_room_state.sh in namespaces of its own.
import { join } from 'node:path';
import { chromium } from 'playwright-core';
import { waitFor } from './room_harness.mjs';

const ui = join(process.env.MIRUN_SOURCE_DIR, 'ui');
let failures = 0;
let passes = 0;
const check = (what, ok, detail = '') => {
  if (ok) passes++;
  else { failures++; console.error(`FAIL: ${what} ${detail}`); }
};

const layer = (name, mask, border) => ({
  name, mask, border_width: border, rect: { x: 0.1, y: 0.1, w: 0.3, h: 0.3 }, z: 0, visible: true, locked: false,
  display_name: name, avatar_scale: 1, avatar_offset: [0, 0], bg_rgba: [0, 0, 0, 0], bg_rgba2: [0, 0, 0, 0],
});

function fakeBridge() {
  window.__answers = {
    get_entry_config: { name: '', title: '', room: '', bg_on: false, bg_c1: '#7c6aff', bg_c2: '#6affd4', bg_grad: true, bg_dir: 1 },
    get_capabilities: { talk_enabled: false, photo: false, camera_cutout: false, room_item_limit: 1 },
    get_app_version: '0.8.5', check_update: null, join_room: null, take_session_notice: null, take_toast_notice: null,
    get_room_bg_candidates: [], get_remembered_room_bg: null,
  };
  window.__calls = [];
  window.webkit = { messageHandlers: { bridge: { postMessage: async ({ cmd, args }) => {
    window.__calls.push([cmd, args]);
    let a = window.__answers[cmd];
    if (Array.isArray(a) && cmd.startsWith('take_')) a = a.length > 1 ? a.shift() : a[0];
    return JSON.stringify(a ?? null);
  } } } };
}

const roomState = (over) => ({
  layers: [layer('camera', 'circle', 3), layer('peer:aa000001', 'square', 8), layer('peer:bb000002', 'square', 8)],
  preview_port: 1, canvas_w: 1280, canvas_h: 720, my_user_id: 'me000000', is_host: true, arrange_mode: 'host',
  mode_b: false, compose_locked: false, app_circle_size: 0.18, app_circle_gap: 0.03, app_border_width: 3,
  app_shape: 'circle', room_bg: {}, share: {}, ...over,
});

let browser;
try {
  browser = await chromium.launch({ executablePath: '/usr/bin/chromium', headless: true,
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--no-first-run', '--disable-background-networking'] });
  const context = await browser.newContext({ locale: 'en-US' });
  context.setDefaultTimeout(20000);
  await context.addInitScript(fakeBridge);
  const page = await context.newPage();
  page.on('pageerror', (e) => check('no page error', false, e.message));
  await page.goto(`file://${join(ui, 'index.html')}`);
  await page.waitForSelector('body.ready');
  const setState = (over) => page.evaluate((s) => { window.__answers.get_state = s; return refreshRoom(); }, roomState(over));
  await page.evaluate((s) => { window.__answers.get_state = s; }, roomState({ compose_locked: true }));
  await page.fill('#entryCode', 'STA234');
  await page.click('#joinBtn');
  await page.waitForSelector('#roomScreen:not([hidden])');
  await setState({ compose_locked: true });

  // Entering lights the circle template (until clicked) and, for a host, the invite link.
  const hinted = (id) => page.evaluate((i) => $(i).classList.contains('hint'), id);
  check('entering lights the circle template and a host\'s invite link', await hinted('tplCircleBtn') && await hinted('linkBtn'));
  await page.evaluate(() => $('tplCircleBtn').click());
  check('a click puts the template\'s light out', !(await hinted('tplCircleBtn')) && await hinted('linkBtn'));

  // A fit refused under the compose lock: its message goes once the lock is lifted, and with
  // another selection.
  const refusal = '構図ロック中はレイアウトを編集できません';
  await page.evaluate((e) => { window.__answers.auto_fit_avatar = [{ error: e }]; selectLayer(0); }, refusal);
  await page.evaluate(() => runAutoFit('up'));
  check('the refusal is shown', (await page.textContent('#fitMsg')) === refusal);
  await setState({ compose_locked: true });
  check('it stays while the lock holds', (await page.textContent('#fitMsg')) === refusal);
  await setState({ compose_locked: false });
  check('it goes once the lock is lifted', (await page.textContent('#fitMsg')) === '' && (await page.textContent('#ppMsg')) === '');
  await setState({ compose_locked: true });
  await page.evaluate(() => runAutoFit('up'));
  await page.evaluate(() => selectLayer(1));
  check('it goes with another selection', (await page.textContent('#fitMsg')) === '');

  // The host arranges: the participant's panel shows the room's look, not its own settings from before.
  const look = () => page.evaluate(() => ({ shape: document.querySelector('.look-shape.on')?.dataset.shape ?? null, border: $('lookBorder').value }));
  await setState({ is_host: false, layers: roomState({}).layers.map((l) => ({ ...l, mask: 'square', border_width: 8 })) });
  let shown = await look();
  check('a participant sees the room\'s shape and border', shown.shape === 'square' && shown.border === '8', JSON.stringify(shown));
  await setState({ is_host: false });
  shown = await look();
  check('layers that differ: no shape is marked', shown.shape === null, JSON.stringify(shown));
  await setState({ is_host: true });
  shown = await look();
  check('the host sees its own settings', shown.shape === 'circle' && shown.border === '3', JSON.stringify(shown));

  // Where the share runs across A and B the C button still shows, and switches the share alone.
  const calls = (since) => page.evaluate((n) => window.__calls.slice(n).map(([c, a]) => `${c} ${JSON.stringify(a)}`)
    .filter((c) => /^set_(share_mode|mode) /.test(c)), since);
  await setState({ share: { enabled: true, ab: true, on: false } });
  check('C shows in the flow where the share runs across A and B', await page.isVisible('#modeCBtn'));
  let since = await page.evaluate(() => window.__calls.length);
  await page.click('#modeCBtn');
  await waitFor('the share switched on', async () => (await calls(since)).length > 0);
  check('C switches the share on and leaves the mode', JSON.stringify(await calls(since)) === JSON.stringify(['set_share_mode {"on":true}']),
    JSON.stringify(await calls(since)));
  await setState({ share: { enabled: true, ab: true, on: true } });
  check('C is lit while sharing', await page.evaluate(() => $('modeCBtn').classList.contains('on')));
  since = await page.evaluate(() => window.__calls.length);
  await page.click('#modeCBtn');
  await waitFor('the share switched off', async () => (await calls(since)).length > 0);
  check('and off again', JSON.stringify(await calls(since)) === JSON.stringify(['set_share_mode {"on":false}']), JSON.stringify(await calls(since)));
  await setState({ share: { enabled: false, ab: true, on: false } });
  check('no C while sharing is off', await page.isHidden('#modeCBtn'));

  // The avatar popup opens on the side of the selection that leaves the neighbours free.
  const inRow = (x) => ({ ...layer(`peer:${x}`, 'square', 3), rect: { x, y: 0.3, w: 0.24, h: 0.4 } });
  await setState({ layers: [inRow(0.4), inRow(0.68)] });
  await page.evaluate(() => selectLayer(0));
  await page.waitForSelector('#avatarPopup:not([hidden])');
  const popupClear = await page.evaluate(() => {
    const p = $('avatarPopup').getBoundingClientRect();
    const s = stageSize();
    const n = layers[1].rect, sel = layers[0].rect;
    const nx = s.left + n.x * s.w;
    return { clear: p.right <= nx || p.left >= nx + n.w * s.w, left: p.right <= s.left + sel.x * s.w };
  });
  check('the popup leaves the neighbour free, on the left', popupClear.clear && popupClear.left, JSON.stringify(popupClear));
  await page.evaluate(() => selectLayer(1));
  const rightmost = await page.evaluate(() => {
    const p = $('avatarPopup').getBoundingClientRect();
    const s = stageSize();
    const n = layers[0].rect;
    const nx = s.left + n.x * s.w;
    return (p.right <= nx || p.left >= nx + n.w * s.w) && p.left >= 0 && p.right <= window.innerWidth;
  });
  check('and for the other one too, inside the window', rightmost);
  await page.evaluate(() => selectLayer(-1));
  await setState({});

  // Turned away at the door with the background menu open.
  await page.click('#roomBgBtn');
  await page.waitForSelector('#roomBgPicker:not([hidden])');
  await page.evaluate(() => { window.__answers.take_session_notice = ['このルームはロックされています', null]; return refreshRoom(); });
  await page.waitForSelector('#entryScreen:not([hidden])');
  check('the background menu goes with the room', await page.isHidden('#roomBgPicker') && await page.isHidden('#roomBgConfirm') &&
    await page.isHidden('#roomBgCrop'));
  check('the entry screen says the room is locked', (await page.textContent('#entryError')) === 'This room is locked');
  await page.evaluate(() => setLang('de'));
  await waitFor('German applied', () => page.evaluate(() => currentLang === 'de'));
  check('and says it again in a new language', (await page.textContent('#entryError')) ===
    await page.evaluate(() => t('room.room_locked_msg')) && (await page.textContent('#entryError')) !== 'This room is locked');
  await page.click('#joinBtn');
  await page.waitForSelector('#roomScreen:not([hidden])');
  check('a new entry clears it', (await page.textContent('#entryError')) === '');

  // The photo timer chosen is the one the next start shows.
  await page.evaluate(() => { $('photoTimer').value = '5'; $('photoTimer').dispatchEvent(new Event('change')); });
  await page.reload();
  await page.waitForSelector('body.ready');
  check('the photo timer is kept', (await page.inputValue('#photoTimer')) === '5');
} finally {
  await browser?.close();
}
console.log(`${passes} passed, ${failures} failed`);
process.exit(failures ? 1 : 0);
