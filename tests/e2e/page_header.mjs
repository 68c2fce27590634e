// The header and the picker against a real program in a room: the OBS plug-in banner (later, then
// install), the virtual-camera box, the microphone list with the stored device, the session-log
// upload, real Spout2 senders of another process (one taken at once, a second only listed, then
// chosen from the list), a picture pasted with Ctrl+V as an image layer, and the own room item's
// menu (size back to its pixels, locked, removed). Run by test_page_header.sh in namespaces of its own.
import { execFileSync } from 'node:child_process';
import { existsSync, mkdirSync, readdirSync, readFileSync, rmSync, statSync } from 'node:fs';
import { join } from 'node:path';
import { runChecks, sleep, startSpoutSender, waitFor } from './room_harness.mjs';

const ROOM = 'HDR234';
const build = process.env.MIRUN_TEST_BUILD_DIR;

await runChecks('header and picker', async (room, check) => {
  const expect = async (what, probe, timeout = 10000) => waitFor(what, probe, { timeout })
    .then(() => check(what, true), (e) => check(what, false, e.message));
  const config = join(room.work, 'config');
  mkdirSync(join(config, 'obs-studio'), { recursive: true });
  // Unique on the machine: shared memory is not in the test's namespaces, and the PID is.
  const ns = `hdr-${room.work.split('/').pop()}`;
  await startSpoutSender(ns, 'Probe One', 320, 180);
  await room.startService();
  const a = await room.startProgram('caster', { XDG_CONFIG_HOME: config, MIRUN_SHM_NAMESPACE: ns });
  const page = a.page;
  const dialogs = [];
  page.on('dialog', (d) => { dialogs.push(d.message()); d.accept(); });
  await page.waitForSelector('body.ready');

  // OBS is there without the plug-in: the banner offers it; "later" answers for good.
  const prompt = join(a.dataDir, 'Mirun', 'spout_prompt.json');
  check('the plug-in banner shows while OBS lacks the plug-in', await page.isVisible('#spoutBanner'));
  await page.click('#spoutLater');
  await expect('later writes the answer', () => existsSync(prompt) && readFileSync(prompt, 'utf8') === '{"answered":true}');
  await page.reload();
  await page.waitForSelector('body.ready');
  check('an answered banner stays away', await page.isHidden('#spoutBanner'));
  rmSync(prompt);
  await page.reload();
  await page.waitForSelector('body.ready');
  await page.waitForSelector('#spoutBanner:not([hidden])');
  await page.click('#spoutInstall');
  const bundled = existsSync(join(build, 'spout2-plugin', 'mirun-spout-source'));
  await expect('install shows the program\'s answer', async () => {
    const text = await page.textContent('#toastText');
    return bundled ? text.startsWith('OBS 用 Spout2 プラグインを導入しました') : text.startsWith('自動導入に失敗しました（');
  });
  check('install leaves the banner answered and hidden', existsSync(prompt) && await page.isHidden('#spoutBanner'));
  if (bundled) check('the plug-in lands in OBS\'s plug-in folder', existsSync(join(config, 'obs-studio', 'plugins', 'mirun-spout-source')));

  // One sender and nothing remembered: taken on entering, without the picker.
  await page.evaluate(() => localStorage.setItem('mirun-mic-device', 'fake-mic'));
  await page.fill('#entryCode', ROOM);
  await page.click('#joinBtn');
  await page.waitForSelector('#roomScreen:not([hidden])');
  const names = async () => ((await a.state()).layers ?? []).map((l) => l.name);
  const shows = async (sender) => (await names()).includes(sender);
  await expect('a single sender is taken at once', () => a.proc.findLine(/set_capture_source kind=spout$/), 20000);
  await expect('and shown', () => shows('Probe One'), 20000);
  const applied = await page.evaluate(() => tf('zediz.picker.spout_applied', { name: 'Probe One' }));
  await expect('and the page says which', async () => (await page.textContent('#toastText')) === applied);
  check('the picker stays shut for a single sender', await page.isHidden('#srcPicker'));

  // The stored microphone is listed after the default entry, chosen and sent.
  await expect('the microphone list', async () => JSON.stringify(await page.$$eval('#micSelect option', (os) => os.map((o) => o.value))) === '["","fake-mic"]');
  check('the stored microphone is chosen again', (await page.inputValue('#micSelect')) === 'fake-mic');
  await expect('and sent to the program', async () => !!a.proc.findLine(/set_mic_device device=fake-mic$/));
  await page.selectOption('#micSelect', '');
  await expect('the default device is sent as none', async () => !!a.proc.findLine(/set_mic_device device=\(既定\)$/));
  await expect('and the choice is stored', async () => (await page.evaluate(() => localStorage.getItem('mirun-mic-device'))) === null);

  // The virtual camera box reaches the program, and the status bar says so.
  // The box reaches the program, which starts the camera or, without a loopback device here,
  // switches it off again with a notice; the box and the status bar follow what it says.
  const appearance = () => JSON.parse(readFileSync(join(a.dataDir, 'Mirun', 'appearance.json'), 'utf8')).virtual_camera;
  await page.check('#vcamBox');
  await expect('the virtual camera box reaches the program', () => appearance() === true &&
    a.proc.findLine(/仮想カメラ出力 開始|仮想カメラ初期化失敗/), 20000);
  await expect('the box and the status bar follow the program', async () => {
    const on = (await a.state()).vcam;
    return (await page.isChecked('#vcamBox')) === on && (await page.textContent('#outStatus')).includes(' + vcam') === on;
  });
  check('the status bar adds the virtual camera while it runs', await page.evaluate(() => {
    syncHeaderOutputs({ ...lastState, vcam: true });
    const shown = document.getElementById('outStatus').textContent;
    syncHeaderOutputs(lastState);
    return shown.endsWith(' + vcam');
  }));
  if (await page.isChecked('#vcamBox')) {
    await page.uncheck('#vcamBox');
    await expect('the virtual camera off', async () => appearance() === false && (await a.state()).vcam === false);
  }

  // The host's cap below 60 is told to the others in the sending rate's tooltip, not to the host.
  await a.must('set_host_fps_cap', { cap: 24 });
  const tips = await page.evaluate(async () => {
    const s = await invoke('get_state');
    const tip = () => document.getElementById('sendFps').parentElement.title;
    applyState(s);
    const host = tip();
    applyState({ ...s, is_host: false });
    const other = tip();
    applyState({ ...s, is_host: false, host_fps_cap: 60 });
    const uncapped = tip();
    applyState(s);
    return { host: s.is_host && host, other, uncapped };
  });
  check('the sending rate\'s tooltip shows the host\'s cap to the others only',
    tips.host && !tips.host.includes('24') && tips.other.includes('24') && !tips.uncapped.includes('60'), JSON.stringify(tips));
  await a.must('set_host_fps_cap', { cap: 60 });

  // The session log goes to the service after a yes.
  await page.click('#logUploadBtn');
  const uploads = join(room.work, 'service', 'beta-log');
  const roomLogs = () => (existsSync(uploads) ? readdirSync(uploads) : [])
    .filter((n) => JSON.parse(readFileSync(join(uploads, n), 'utf8')).room === ROOM);
  await expect('the log upload asks and sends', () => dialogs.length === 1 && roomLogs().length === 1, 20000);

  // A second sender while the picker is open: listed as a row, not taken.
  await page.click('#avatarSrcBtn');
  await startSpoutSender(ns, 'Probe Two', 200, 100);
  const rows = () => page.$$eval('#srcSpoutRows .spout-row', (bs) => bs.map((b) => b.textContent).sort());
  await expect('the picker lists a new sender', async () => JSON.stringify(await rows()) === '["Probe One","Probe Two"]', 6000);
  await sleep(1600);
  check('a new sender is never taken by itself', !(await shows('Probe Two')) && await shows('Probe One'), JSON.stringify(await names()));
  await page.click('.src-kind[data-kind="spout"]');
  const list = await waitFor('the sender list', async () => {
    const e = await page.$$eval('#srcList .src-entry', (bs) => bs.map((b) => b.textContent));
    return e.length === 3 ? e : null;
  }).catch(() => []);
  check('several senders: a list led by the automatic entry', list[0] === 'Any (found automatically)' && [...list.slice(1)].sort().join() === 'Probe One,Probe Two', JSON.stringify(list));
  await page.click('#srcList .src-entry >> text="Probe Two"');
  await expect('the chosen sender is shown alone', async () => (await shows('Probe Two')) && !(await shows('Probe One')), 20000);
  await page.click('#avatarSrcBtn');
  await page.click('.src-kind[data-kind="spout"]');
  await page.click('#srcList .src-entry >> nth=0');
  await expect('the automatic entry waits for any sender again', async () => (await shows('Probe One')) && (await shows('Probe Two')) &&
    !!a.proc.findLine(/set_capture_source kind=none$/), 20000);

  // The previous picture: kept by the program, set again from the picker without a new save.
  const picture = join(room.work, 'me.png');
  execFileSync('convert', ['-size', '96x64', 'xc:#1e90ff', picture]);
  await page.click('#avatarSrcBtn');
  check('no previous picture card before one was kept', await page.isHidden('#srcImageLast'));
  await page.click('.src-kind[data-kind="image"]');
  await page.setInputFiles('#srcImageFile', picture);
  const avatarImage = async () => ((await a.state()).layers ?? []).find((l) => l.name === 'avatar image');
  await expect('a picture file becomes the avatar', async () => (await avatarImage())?.src_w === 96, 20000);
  await page.click('#avatarSrcBtn');
  await page.click('.src-kind[data-kind="spout"]');
  await page.click('#srcList .src-entry >> text="Probe One"');
  await expect('back to a sender', async () => (await shows('Probe One')) && !(await avatarImage()), 20000);
  await page.click('#avatarSrcBtn');
  await page.waitForSelector('#srcImageLast:not([hidden])', { timeout: 5000 }).catch(() => {});
  const kept = join(a.dataDir, 'Mirun', 'avatar_image.json');
  const keptAt = statSync(kept).mtimeMs;
  await page.click('#srcImageLast');
  await expect('the previous picture card sets the kept picture', async () => (await avatarImage())?.src_w === 96, 20000);
  check('without saving it again', statSync(kept).mtimeMs === keptAt);

  // A picture pasted anywhere outside a text field: a new image layer, its long side brought to
  // 2048. The paste event is the one Ctrl+V gives; headless Chromium's clipboard is not dependable.
  const paste = (selector) => page.evaluate(async (sel) => {
    const c = new OffscreenCanvas(3000, 1000);
    const ctx = c.getContext('2d');
    ctx.fillStyle = '#ff3030';
    ctx.fillRect(0, 0, 3000, 1000);
    const data = new DataTransfer();
    data.items.add(new File([await c.convertToBlob({ type: 'image/png' })], 'pasted.png', { type: 'image/png' }));
    document.querySelector(sel).dispatchEvent(new ClipboardEvent('paste', { clipboardData: data, bubbles: true, cancelable: true }));
  }, selector);
  await paste('#peerStrip');
  const imageLayers = async () => ((await a.state()).layers ?? []).filter((l) => l.name.startsWith('image:'));
  await expect('a pasted picture becomes an image layer', async () => {
    const l = (await imageLayers())[0];
    return l && l.src_w === 2048 && l.src_h === 683;
  }, 20000);
  check('and the layer list shows it at once', await page.evaluate(() => layers.some((l) => l.name.startsWith('image:'))));
  await paste('#presetName');
  await sleep(1500);
  check('pasting into a text field adds nothing', (await imageLayers()).length === 1);

  // The own room item's menu.
  const uid = await a.userId();
  const itemName = `item:${uid}:0`;
  const itemFile = join(room.work, 'item.png');
  execFileSync('convert', ['-size', '128x64', 'xc:#30ff30', itemFile]);
  await page.setInputFiles('#itemFile', itemFile);
  const item = async () => {
    const s = await a.state();
    const i = (s.layers ?? []).findIndex((l) => l.name === itemName);
    return i < 0 ? null : { idx: i, ...s.layers[i], canvas: [s.canvas_w, s.canvas_h] };
  };
  const first = await waitFor('the own item with its pixel size', async () => {
    const it = await item();
    return it && it.src_w === 128 && it.src_h === 64 ? it : null;
  }, { timeout: 20000 });
  await a.must('set_layer_rect', { idx: first.idx, x: 0.1, y: 0.2, w: 0.4, h: 0.3 });
  await page.evaluate(() => refreshRoom());
  await page.waitForFunction((n) => layers.some((l) => l.name === n && Math.abs(l.rect.w - 0.4) < 1e-3), itemName);
  await page.evaluate((n) => selectLayer(layers.findIndex((l) => l.name === n)), itemName);
  const geometry = () => page.evaluate(() => {
    const m = document.getElementById('itemMenu').getBoundingClientRect();
    const s = document.getElementById('overlay').getBoundingClientRect();
    const r = layers[selected].rect;
    return { m: [m.left, m.top, m.right, m.bottom], selRight: s.left + (r.x + r.w) * s.width, win: [innerWidth, innerHeight] };
  });
  const g = await geometry();
  check('selecting the own item opens its menu to the right, inside the window', await page.isVisible('#itemMenu') &&
    Math.abs(g.m[0] - (g.selRight + 8)) <= 1 && g.m[2] <= g.win[0] - 8 + 1 && g.m[1] >= 8 - 1, JSON.stringify(g));
  await page.click('#itemResetSize');
  const [cw, ch] = first.canvas;
  await expect('the size button brings back its pixel size around the centre', async () => {
    const r = (await item())?.rect;
    return r && Math.abs(r.w - 128 / cw) < 1e-3 && Math.abs(r.h - 64 / ch) < 1e-3 &&
      Math.abs(r.x + r.w / 2 - 0.3) < 1e-3 && Math.abs(r.y + r.h / 2 - 0.35) < 1e-3;
  });
  await a.must('set_layer_locked', { idx: first.idx, locked: true });
  await page.evaluate(() => refreshRoom());
  await page.waitForFunction((n) => layers.some((l) => l.name === n && l.locked), itemName);
  check('a locked item\'s size button is off', await page.isDisabled('#itemResetSize'));
  await a.must('set_layer_locked', { idx: first.idx, locked: false });
  await page.click('#itemMenuRemove');
  await expect('remove takes the item off and deselects it', async () => !(await item()) &&
    await page.evaluate(() => selected === -1) && await page.isHidden('#itemMenu'), 15000);
  check('no menu for an image layer or another participant\'s item', await page.evaluate(() => {
    selectLayer(layers.findIndex((l) => l.name.startsWith('image:')));
    const image = document.getElementById('itemMenu').hidden;
    layers.push({ ...layers[selected], name: 'item:0badf00d:0' });
    selectLayer(layers.length - 1);
    const other = document.getElementById('itemMenu').hidden;
    layers.pop();
    selectLayer(-1);
    return image && other;
  }));
}, { deadlineMs: 150000 });
