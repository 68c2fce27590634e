// Page logic no program state can show: the toast's timing, the serial queue's order, the nudge
// throttle of a held arrow key, trimming, and the preview client's handling of foreign messages, size
// changes and a server that goes away, both in its worker and in the page itself. The page runs from
// the source folder with a recording stand-in for the bridge: served over HTTP with a hand-fed
// preview server, and once more from the file, where no worker may start, with a routed preview
// socket; the layout guide's generation counter and drawing. Run by test_page_logic.sh in namespaces of its own.
import { join } from 'node:path';
import { chromium } from 'playwright-core';
import { sleep, waitFor } from './room_harness.mjs';
import { startStub } from './preview_stub.mjs';

const source = process.env.MIRUN_SOURCE_DIR;
let failures = 0;
let passes = 0;
const check = (what, ok, detail = '') => {
  if (ok) passes++;
  else { failures++; console.error(`FAIL: ${what} ${detail}`); }
};

// The stand-in bridge: answers from window.__answers (value, or {reject, delay}), every call kept
// in window.__calls with its start and end and shown to window.__onCall.
function fakeBridge(port) {
  const calls = [];
  window.__calls = calls;
  window.__answers = {
    get_entry_config: { name: '', title: '', room: '', bg_on: false, bg_c1: '#7c6aff', bg_c2: '#6affd4', bg_grad: true, bg_dir: 1 },
    get_capabilities: { talk_enabled: false, photo: false, camera_cutout: false, room_item_limit: 1 },
    get_app_version: '0.8.5', check_update: null, join_room: null, take_session_notice: null, take_toast_notice: null,
    get_state: { layers: [], preview_port: port, canvas_w: 1280, canvas_h: 720, my_user_id: 'me', is_host: true },
  };
  window.__toasts = [];
  const reply = (v) => (v && typeof v === 'object' && 'reject' in v ? v : { value: v ?? null });
  window.webkit = { messageHandlers: { bridge: { postMessage: async ({ cmd, args }) => {
    const call = { cmd, args, start: performance.now(), end: null };
    calls.push(call);
    window.__onCall?.(call);
    let a = window.__answers[cmd];
    if (Array.isArray(a)) a = a.length > 1 ? a.shift() : a[0];
    const r = reply(a);
    if (r.delay) await new Promise((res) => setTimeout(res, r.delay));
    call.end = performance.now();
    if ('reject' in r) throw new Error(r.reject);
    return JSON.stringify(r.value);
  } } } };
}

function frame(w, h, rgb, magic = 0x4d524e01) {
  const buf = Buffer.alloc(8 + w * h * 4);
  buf.writeUInt32LE(magic, 0);
  buf.writeUInt16LE(w, 4);
  buf.writeUInt16LE(h, 6);
  for (let i = 8; i < buf.length; i += 4) { buf[i] = rgb[0]; buf[i + 1] = rgb[1]; buf[i + 2] = rgb[2]; buf[i + 3] = 255; }
  return buf;
}

// The preview client's handling of what its server sends, on a page in the room; `feed` sends a
// message, hangs up and lists the connection times.
async function previewChecks(label, page, feed) {
  await waitFor(`${label}: the preview socket`, () => feed.connects().length === 1);
  const pixel = () => page.evaluate(() => {
    const c = document.getElementById('preview');
    const copy = new OffscreenCanvas(c.width, c.height).getContext('2d');
    copy.drawImage(c, 0, 0);
    return { w: c.width, h: c.height, px: Array.from(copy.getImageData(1, 1, 1, 1).data.slice(0, 3)) };
  });
  feed.send(frame(64, 36, [255, 0, 0]));
  await waitFor(`${label}: the first frame painted`, async () => (await pixel()).px[0] === 255);
  feed.send(frame(32, 18, [0, 255, 0], 0x4d524e02));
  feed.send(Buffer.from('not a frame'));
  await sleep(300);
  const kept = await pixel();
  check(`${label}: a foreign message changes nothing`, kept.w === 64 && kept.h === 36 && kept.px.join() === '255,0,0', JSON.stringify(kept));
  feed.send(frame(96, 54, [0, 0, 255]));
  await waitFor(`${label}: the new size`, async () => (await pixel()).w === 96);
  const resized = await pixel();
  check(`${label}: a new size resizes the canvas`, resized.h === 54 && resized.px.join() === '0,0,255', JSON.stringify(resized));

  const closedAt = Date.now();
  feed.hangUp();
  await waitFor(`${label}: reconnecting shown`, async () => (await page.textContent('#previewStatus')) === 'preview: reconnecting…', { interval: 20 });
  await waitFor(`${label}: a second connection`, () => feed.connects().length === 2, { timeout: 5000, interval: 20 });
  const gap = feed.connects()[1] - closedAt;
  // Only the wait is checked: how soon after it the page gets to run depends on the machine's load.
  check(`${label}: waits about a second before reconnecting`, gap >= 900, `${gap} ms`);
  feed.send(frame(64, 36, [255, 255, 0]));
  await waitFor(`${label}: frames after the reconnect`, async () => (await pixel()).px.join() === '255,255,0');
}

async function enterRoom(page) {
  await page.waitForSelector('body.ready');
  await page.fill('#entryCode', 'LOG234');
  await page.click('#joinBtn');
  await page.waitForSelector('#roomScreen:not([hidden])');
}

let browser;
let stub;
try {
  stub = await startStub(join(source, 'ui'));
  browser = await chromium.launch({ executablePath: '/usr/bin/chromium', headless: true,
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--no-first-run', '--disable-background-networking'] });
  const context = await browser.newContext();
  context.setDefaultTimeout(30000);
  await context.addInitScript(fakeBridge, stub.port);
  const page = await context.newPage();
  page.on('pageerror', (e) => check('no page error', false, e.message));

  // ---- preview client, in its worker ----
  await page.goto(`http://127.0.0.1:${stub.port}/index.html`);
  await enterRoom(page);
  await previewChecks('worker', page, { send: (b) => stub.send(b), hangUp: () => stub.hangUp(), connects: () => stub.connects });

  // ---- preview client, in the page itself ----
  const filePage = await context.newPage();
  const connects = [];
  let server = null;
  await filePage.routeWebSocket(`ws://127.0.0.1:${stub.port}/`, (ws) => { connects.push(Date.now()); server = ws; });
  await filePage.goto(`file://${join(source, 'ui', 'index.html')}`);
  await enterRoom(filePage);
  await previewChecks('without a worker', filePage, { send: (b) => server.send(b), hangUp: () => server.close(), connects: () => connects });
  await filePage.close();

  // ---- workers whose sockets are always refused: a shared one, then a dedicated one, then the page ----
  const refusedPage = await context.newPage();
  refusedPage.on('pageerror', (e) => check('no page error', false, e.message));
  await refusedPage.addInitScript(() => {
    window.__workersTried = [];
    class RefusedWorker {
      constructor(kind) {
        window.__workersTried.push(kind);
        // A shared worker talks through a port of its own.
        if (kind === 'shared') this.port = { postMessage: (m) => this.postMessage(m), start() {}, close() {}, set onmessage(f) { this.owner.onmessage = f; }, owner: this };
      }
      postMessage(m) {
        if (m.type !== 'open') return;
        for (let i = 0; i < 3; i++) {
          setTimeout(() => this.onmessage && this.onmessage({ data: { type: 'status', state: 'refused' } }), 10 * (i + 1));
        }
      }
      start() {}
      close() {}
      terminate() {}
    }
    window.SharedWorker = class extends RefusedWorker { constructor() { super('shared'); } };
    window.Worker = class extends RefusedWorker { constructor() { super('dedicated'); } };
  });
  const refusedConnects = [];
  let refusedServer = null;
  await refusedPage.routeWebSocket(`ws://127.0.0.1:${stub.port}/`, (ws) => { refusedConnects.push(Date.now()); refusedServer = ws; });
  await refusedPage.goto(`http://127.0.0.1:${stub.port}/index.html`);
  await enterRoom(refusedPage);
  await previewChecks('after refused workers', refusedPage, { send: (b) => refusedServer.send(b), hangUp: () => refusedServer.close(), connects: () => refusedConnects });
  const tried = await refusedPage.evaluate(() => window.__workersTried.join());
  check('a refused shared worker is followed by a dedicated one, then by the page', tried === 'shared,dedicated', tried);
  await refusedPage.close();

  // ---- toasts from the room refresh ----
  await page.evaluate(() => { window.__answers.take_toast_notice = ['[sticky]残ります', null]; });
  await page.waitForSelector('#toast:not([hidden])', { timeout: 5000 });
  check('sticky text without its prefix', (await page.textContent('#toastText')) === '残ります');
  await sleep(3500);
  check('a sticky toast stays', await page.isVisible('#toast') && await page.isVisible('#toastClose'));
  await page.click('#toastClose');
  check('its close button hides it', !(await page.isVisible('#toast')));
  await page.evaluate(() => { window.__answers.take_toast_notice = ['一言', null]; });
  await page.waitForSelector('#toast:not([hidden])', { timeout: 5000 });
  const shownAt = Date.now();
  check('a plain toast has no close button', !(await page.isVisible('#toastClose')));
  await page.waitForSelector('#toast', { state: 'hidden', timeout: 5000 });
  const shownFor = Date.now() - shownAt;
  check('a plain toast goes after about 2.2 s', shownFor >= 1800 && shownFor <= 3200, `${shownFor} ms`);

  // ---- serial queue ----
  const order = await page.evaluate(async () => {
    window.__answers.set_layer_border = [{ delay: 300, reject: 'refused' }, { delay: 10, value: null }];
    window.__answers.set_layer_bg = { delay: 5, value: null };
    const before = window.__calls.length;
    const done = [invokeInOrder('set_layer_border', { n: 1 }), invokeInOrder('set_layer_border', { n: 2 }),
      invokeInOrder('set_layer_bg', { n: 3 })];
    const settled = await Promise.allSettled(done);
    const mine = window.__calls.slice(before).filter((c) => c.cmd === 'set_layer_border' || c.cmd === 'set_layer_bg');
    return { settled: settled.map((s) => s.status), calls: mine.map((c) => ({ n: c.args.n, start: c.start, end: c.end })) };
  });
  const [c1, c2, c3] = order.calls;
  check('queued calls in order, each after the previous ended',
    order.calls.map((c) => c.n).join() === '1,2,3' && c2.start >= c1.end && c3.start >= c2.end, JSON.stringify(order.calls));
  check('a refusal in the queue is swallowed', order.settled.every((s) => s === 'fulfilled'), JSON.stringify(order.settled));

  // ---- a held arrow key: the rectangle at most every 60 ms, and once more after the release ----
  await page.evaluate(() => {
    window.__answers.get_state = { ...window.__answers.get_state,
      layers: [{ name: 'peer:abc', display_name: 'abc', rect: { x: 0.1, y: 0.1, w: 0.3, h: 0.3 }, locked: false, mask: 'none',
        border_radius: 0, border_rgb: [0, 0, 0], border_width: 0, avatar_scale: 1, avatar_offset: [0, 0], threshold: 0.5,
        bg_rgba: [0, 0, 0, 0], bg_rgba2: [0, 0, 0, 0], grad_dir: 0, trim: [0, 0, 0, 0], base_trim_top: 0, src_w: 0, src_h: 0 }] };
  });
  await page.waitForSelector('.layer-row', { timeout: 5000 });
  await page.click('.layer-row .layer-label');
  const rectCalls = () => page.evaluate(() => window.__calls.filter((c) => c.cmd === 'set_layer_rect').map((c) => ({ at: c.start, x: c.args.x })));
  // The page's own time of the last key press: the final rectangle comes a throttle period after
  // it, whatever the driver's round trips cost on a busy machine.
  await page.evaluate(() => document.addEventListener('keydown', () => { window.__lastKey = performance.now(); }, true));
  const t0 = await page.evaluate(() => performance.now());
  let presses = 0;
  const heldFrom = Date.now();
  while (Date.now() - heldFrom < 1000) {
    await page.keyboard.down('ArrowRight');
    presses++;
    await sleep(10);
  }
  await page.keyboard.up('ArrowRight');
  await sleep(300);
  const t1 = await page.evaluate(() => window.__lastKey);
  const nudges = (await rectCalls()).filter((c) => c.at >= t0);
  // A send in the last press's own handler is at once; the trailing one waits the throttle period.
  const during = nudges.filter((c) => c.at <= t1 + 30);
  const after = nudges.filter((c) => c.at > t1 + 30);
  const gaps = during.slice(1).map((c, i) => c.at - during[i].at);
  const perSecond = (during.length * 1000) / (t1 - t0);
  // At most one rectangle each 60 ms, and a steady stream while held: about 16 a second when the
  // presses arrive in time, fewer when a busy machine delivers them in bursts.
  check('held arrow: at most one rectangle each 60 ms, sent all along', during.length >= 5 && gaps.every((g) => g >= 55) &&
    perSecond <= 17.5, `${during.length} in ${Math.round(t1 - t0)} ms for ${presses} presses, gaps ${gaps.map(Math.round)}`);
  check('one more after the release, with every pixel', after.length === 1 &&
    Math.abs(after[0].x - (0.1 + presses / 1280)) < 1e-9, JSON.stringify({ after, presses }));

  // ---- trim: the top never comes above the title bar already cut away ----
  await page.evaluate(() => {
    const l = window.__answers.get_state.layers[0];
    Object.assign(l, { base_trim_top: 0.1, trim: [0.1, 0, 0, 0], src_w: 1280, src_h: 720, rect: { x: 0.1, y: 0.1, w: 0.4, h: 0.4 } });
    layers[0] = { ...l };
    selectLayer(0);
  });
  await page.click('#trimBtn');
  const edges = () => page.evaluate(() => { const e = trimEdges(); const r = document.getElementById('overlay').getBoundingClientRect(); return { ...e, left: r.left, top: r.top }; });
  let e = await edges();
  const midX = e.left + (e.x0 + e.x1) / 2;
  await page.mouse.move(midX, e.top + e.y0);
  await page.mouse.down();
  await page.mouse.move(midX, e.top + e.y0 - 60, { steps: 4 });
  await page.mouse.up();
  e = await edges();
  await page.mouse.move(midX, e.top + e.y1);
  await page.mouse.down();
  await page.mouse.move(midX, e.top + e.y1 - 30, { steps: 4 });
  await page.mouse.up();
  await page.click('#trimOk');
  await sleep(200);
  const trimCall = await page.evaluate(() => window.__calls.filter((c) => c.cmd === 'set_layer_trim').pop()?.args);
  check('trim top held at the removed title bar, bottom cut', trimCall && trimCall.t === 0.1 && trimCall.b > 0.05 &&
    trimCall.l === 0 && trimCall.r === 0, JSON.stringify(trimCall));
  const shrunk = await page.evaluate(() => window.__calls.filter((c) => c.cmd === 'set_layer_rect').pop().args);
  check('the rectangle shrinks to the kept part', Math.abs(shrunk.h - 0.4 * (1 - 0.1 - trimCall.b)) < 1e-6 &&
    Math.abs(shrunk.y - (0.1 + 0.4 * 0.1)) < 1e-6, JSON.stringify(shrunk));

  // ---- stream mode: the stage refuses edits, the stream view's clicks flash the banner ----
  await page.evaluate(() => {
    window.__answers.set_stream_mode = null;
    let presents = 0;
    window.__onCall = (c) => {
      const st = window.__answers.get_state;
      if (c.cmd === 'set_stream_mode') st.stream_mode = c.args.on;
      if (c.cmd === 'get_state') st.stream_view_presents = (presents += 9);
    };
    Object.assign(window.__answers.get_state, { stream_view_clicks: 4 });
  });
  const streamCalls = () => page.evaluate(() => window.__calls.filter((c) => c.cmd === 'set_stream_mode').map((c) => c.args.on));
  await page.click('#streamBtn');
  await page.waitForSelector('#streamBanner:not([hidden])', { timeout: 5000 });
  const on = await page.evaluate(() => ({ body: document.body.classList.contains('stream-mode'), btn: document.getElementById('streamBtn').textContent === t('zediz.stream.btn_on'),
    howto: document.getElementById('toastText').textContent === t('zediz.stream.howto'), flash: document.getElementById('streamBanner').classList.contains('flash') }));
  check('stream mode on: the state shown, the how-to, no flash yet', JSON.stringify(await streamCalls()) === '[true]' && on.body && on.btn && on.howto && !on.flash, JSON.stringify(on));
  // A page in a browser has no stream view over its stage: its how-to says what to capture instead.
  const browserHowto = await page.evaluate(() => {
    window.inBrowserShell = true;
    document.getElementById('streamHelpBtn').click();
    const text = document.getElementById('toastText').textContent;
    window.inBrowserShell = false;
    return text === t('zediz.stream.howto_browser') && !text.includes(t('zediz.stream.howto'));
  });
  check('stream mode in a browser: the how-to names what the page cannot show', browserHowto);
  const rectsBefore = (await rectCalls()).length;
  const box = await page.evaluate(() => { const r = shownRect(0); const o = document.getElementById('overlay').getBoundingClientRect();
    return { x: o.left + (r.x + r.w / 2) * o.width, y: o.top + (r.y + r.h / 2) * o.height }; });
  await page.mouse.move(box.x, box.y);
  await page.mouse.down();
  await page.mouse.move(box.x + 80, box.y + 40, { steps: 4 });
  await page.mouse.up();
  await page.keyboard.press('ArrowRight');
  await sleep(300);
  check('in stream mode a drag or a key moves nothing and flashes the banner', (await rectCalls()).length === rectsBefore &&
    await page.evaluate(() => document.getElementById('streamBanner').classList.contains('flash')));
  await page.waitForSelector('#streamBanner.flash', { state: 'detached', timeout: 6000 });
  await page.evaluate(() => { window.__answers.get_state.stream_view_clicks = 5; });
  await page.waitForSelector('#streamBanner.flash', { timeout: 5000 });
  const fpsPattern = await page.evaluate(() => t('zediz.stream.fps').replace('{fps}', '(\\d+)'));
  const fpsText = await waitFor('the stream view rate', async () => {
    const m = new RegExp(`^${fpsPattern}$`).exec(await page.textContent('#fpsStatus'));
    return m && Number(m[1]) > 0 ? m[0] : null;
  }, { timeout: 5000 });
  check('the status bar shows the stream view rate', !!fpsText, fpsText);
  await page.click('#streamReleaseBtn');
  await page.waitForSelector('#streamBanner', { state: 'hidden', timeout: 5000 });
  check('the release button ends stream mode', JSON.stringify(await streamCalls()) === '[true,false]' &&
    !(await page.evaluate(() => document.body.classList.contains('stream-mode'))) &&
    (await page.textContent('#streamBtn')) === await page.evaluate(() => t('zediz.stream.btn')));
  // A refusal (no GPU composition) is told in the page's language, not in the program's words.
  await page.evaluate(() => { window.__answers.set_stream_mode = { reject: 'GPU 合成が無効なため配信モードは使えません' }; });
  await page.click('#streamBtn');
  check('a refused stream mode is told from the dictionary', await waitFor('the refusal toast', () => page.evaluate(() =>
    document.getElementById('toastText').textContent === t('zediz.stream.no_gpu')), { timeout: 5000 }).then(() => true, () => false) &&
    !(await page.evaluate(() => document.body.classList.contains('stream-mode'))));
  await page.evaluate(() => { window.__answers.set_stream_mode = null; });

  // ---- preview grid: drawn over the stage only while the grid swatch is chosen ----
  const gridProbe = () => page.evaluate(() => {
    const o = document.getElementById('overlay');
    const px = (x, y) => Array.from(o.getContext('2d').getImageData(Math.floor(x), Math.floor(y), 1, 1).data);
    const kx = o.width / canvasW;
    const ky = o.height / canvasH;
    // A cell line at canvas x 100, and the 720 wide stream's left guide at canvas x 280 (dashed).
    const line = px(100 * kx, 50 * ky);
    const guide = [...Array(20).keys()].map((i) => px(280 * kx, 5 + i)).filter((p) => p[3] > 0);
    const p = document.getElementById('preview');
    const copy = new OffscreenCanvas(p.width, p.height).getContext('2d');
    copy.drawImage(p, 0, 0);
    return { line: line[3], guide: guide.length > 0 && guide.every((g) => g[0] > g[2]), preview: Array.from(copy.getImageData(5, 5, 1, 1).data).join(),
      stage: document.getElementById('stage').classList.contains('grid') };
  });
  const gridSends = () => page.evaluate(() => window.__calls.filter((c) => c.cmd === 'set_preview_grid' || c.cmd === 'set_canvas_bg').map((c) => c.cmd + ':' + JSON.stringify(c.args)));
  const before = await gridProbe();
  const sentBefore = (await gridSends()).length;
  const clickSwatch = (color) => page.evaluate((c) => document.querySelector(`.swatch[data-color="${c}"]`).click(), color);
  await clickSwatch('__grid__');
  await sleep(200);
  const withGrid = await gridProbe();
  check('the grid swatch draws cells and stream guides over the stage, not into the preview',
    before.line === 0 && !before.guide && withGrid.line > 0 && withGrid.guide && withGrid.stage && withGrid.preview === before.preview, JSON.stringify({ before, withGrid }));
  await clickSwatch('#00FF00');
  await sleep(200);
  const keyed = await gridProbe();
  check('another swatch takes the grid away', keyed.line === 0 && !keyed.guide && !keyed.stage, JSON.stringify(keyed));
  check('the swatches send the grid switch and the colour', JSON.stringify((await gridSends()).slice(sentBefore)) === JSON.stringify([
    'set_canvas_bg:{"color":null}', 'set_preview_grid:{"on":true}', 'set_canvas_bg:{"color":"#00FF00"}', 'set_preview_grid:{"on":false}']),
    JSON.stringify(await gridSends()));

  // ---- layout guide: a show overtaken by a hide or a newer show is dropped ----
  const guideSends = () => page.evaluate(() => window.__calls.filter((c) => c.cmd === 'set_layout_guide_pixels' || c.cmd === 'clear_layout_guide')
    .map((c) => c.cmd));
  const guideBefore = (await guideSends()).length;
  // A picture needs decoding, so the show waits while the next call overtakes it.
  const picture = await page.evaluate(() => { const c = document.createElement('canvas'); c.width = 8; c.height = 8;
    c.getContext('2d').fillRect(0, 0, 8, 8); return c.toDataURL('image/png'); });
  const slotsOf = () => [{ n: 1, rect: { x: 0.5, y: 0.5, w: 0.25, h: 0.25 }, owner: 'x', owner_name: 'x', matched_by: 'none' },
    { n: 2, rect: { x: 0.1, y: 0.5, w: 0.25, h: 0.25 }, owner: 'me', owner_name: 'me', matched_by: 'id' }];
  await page.evaluate(([img, slots]) => { showLayoutGuide('a', 'P', { image: img, slots }); hideLayoutGuide(); }, [picture, slotsOf()]);
  await sleep(300);
  check('a show overtaken by a hide sends nothing but the clear', JSON.stringify((await guideSends()).slice(guideBefore)) === '["clear_layout_guide"]',
    JSON.stringify(await guideSends()));
  await page.evaluate(([img, slots]) => { showLayoutGuide('a', 'P', { image: img, slots }); showLayoutGuide('a', 'P', { image: 'data:image/png;base64,AAAA', slots }); },
    [picture, slotsOf()]);
  await sleep(300);
  const drawn = await page.evaluate(() => {
    const sent = window.__calls.filter((c) => c.cmd === 'set_layout_guide_pixels');
    const last = sent[sent.length - 1].args;
    const bin = atob(last.rgbaB64);
    const px = (x, y) => { const i = (y * last.width + x) * 4; return [0, 1, 2, 3].map((k) => bin.charCodeAt(i + k)); };
    // Edges of the unmatched place (dashes start at its corner) and of the matched one.
    return { n: sent.length, w: last.width, h: last.height, len: bin.length, label: px(1, 1),
      unmatched: px(640 + 4, 360), matched: px(128 + 4, 360), inside: px(700, 420) };
  });
  const sentShows = (await guideSends()).slice(guideBefore).filter((c) => c === 'set_layout_guide_pixels').length;
  check('of two shows only the later is sent, drawn without its broken picture', sentShows === 1 && drawn.w === 1280 && drawn.h === 720 &&
    drawn.len === 1280 * 720 * 4, JSON.stringify({ sentShows, ...drawn, len: drawn.len }));
  check('the guide: label box, dashed teal edge of the unmatched place only', drawn.label.join() === '0,0,0,255' &&
    drawn.unmatched.join() === '0,128,128,255' && drawn.matched[3] === 0 && drawn.inside[3] === 0, JSON.stringify(drawn));
  await page.evaluate(() => setLang('ja'));
  await waitFor('the guide drawn again in the new language', async () => (await guideSends()).slice(guideBefore).filter((c) => c === 'set_layout_guide_pixels').length === 2,
    { timeout: 5000 }).then(() => check('a language change draws the guide again', true), (e) => check('a language change draws the guide again', false, e.message));
  await page.evaluate(() => hideLayoutGuide());
} catch (e) {
  failures++;
  console.error('FAIL:', e);
} finally {
  if (browser) await browser.close().catch(() => {});
  stub?.stop();
}
console.log(`page logic: ${passes} checks passed, ${failures} failed`);
process.exit(failures === 0 ? 0 : 1);
