// The avatar source picker against a real program with an X server and a window of the test's
// own, the fake camera and a picture file: each kind lists what the program answers, and each
// choice changes the own layer. Run by test_page_sources.sh in namespaces of its own.
import { execFileSync } from 'node:child_process';
import { join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { regionStats, runChecks, waitFor } from './room_harness.mjs';
import { XDisplay } from './x_display.mjs';
import { onEntry } from './page_probe.mjs';

const ROOM = 'SRC234';
const PHOTO = fileURLToPath(new URL('../../src/capture/camcut/testdata/astronaut.png', import.meta.url));
const x = new XDisplay();

await runChecks('source picker', async (room, check) => {
  const display = await x.start();
  await x.openWindow('Notepad', 400, 300, 30);
  await room.startService();
  const a = await room.startProgram('caster', { DISPLAY: display, MIRUN_SHELL: 'browser', MIRUN_FAKE_CAMERA: PHOTO });
  const page = a.page;
  await page.waitForSelector('body.ready');
  await page.fill('#entryCode', ROOM);
  await page.click('#joinBtn');
  await page.waitForSelector('#roomScreen:not([hidden])');
  const pickerOpened = () => page.waitForSelector('#srcPicker:not([hidden])', { timeout: 10000 }).then(() => true, () => false);
  check('without a source the picker opens by itself on entering', await pickerOpened() &&
    await page.evaluate(() => document.getElementById('avatarSrcBtn').classList.contains('hint')), JSON.stringify((await a.state()).layers?.map((l) => l.name)));
  // The captured source's layer, or the picture's.
  const own = async () => ((await a.state()).layers ?? []).find((l) => l.name === 'WGC monitor 0' || l.name === 'avatar image');
  const ownIs = (what, probe) => waitFor(what, async () => probe(await own()), { timeout: 20000 })
    .then(() => check(what, true), async (e) => check(what, false, `${e.message} ${JSON.stringify(await own())}`));
  const kind = async (k) => {
    if (await page.isHidden('#srcPicker')) await page.click('#avatarSrcBtn');
    await page.click(`.src-kind[data-kind="${k}"]`);
  };
  const entries = () => page.evaluate(() => [...document.querySelectorAll('#srcList .src-entry')].map((b) => b.textContent));

  await kind('window');
  const windows = await waitFor('the window list', async () => ((await entries()).includes('Notepad') ? entries() : null));
  check('the picker lists the program\'s windows', JSON.stringify(windows) === JSON.stringify(await a.must('list_capture_windows')), JSON.stringify(windows));
  await page.click('#srcList .src-entry >> text="Notepad"');
  await ownIs('a window fills the own layer', (l) => l && l.src_w === 400 && l.src_h === 300);
  check('the picker closes once a source is set', await page.isHidden('#srcPicker'));

  // One monitor and one camera are taken without a list.
  await kind('monitor');
  await ownIs('the monitor fills the own layer', (l) => l && l.src_w === 1920 && l.src_h === 1080);
  await kind('camera');
  await ownIs('the fake camera fills the own layer', (l) => l && l.src_w === 256 && l.src_h === 256);
  check('the plain camera has no cut-out', (await a.state()).camera_cutout === false);
  await kind('cutout');
  await waitFor('the cut-out on', async () => (await a.state()).camera_cutout === true, { timeout: 10000 })
    .then(() => check('the cut-out camera switches the cut-out on', true), (e) => check('the cut-out camera switches the cut-out on', false, e.message));

  // A picture file: its pixels become the avatar and a small copy is kept for next time.
  const picture = join(room.work, 'me.png');
  execFileSync('convert', ['-size', '96x64', 'xc:#1e90ff', picture]);
  await kind('image');
  await page.setInputFiles('#srcImageFile', picture);
  const preview = await a.openPreview();
  await ownIs('a picture fills the own layer', (l) => {
    const f = preview.frame;
    if (!l || l.name !== 'avatar image' || !f) return false;
    const { x, y, w, h } = l.rect;
    const m = regionStats(f, (x + w * 0.4) * f.w, (y + h * 0.4) * f.h, (x + w * 0.6) * f.w, (y + h * 0.6) * f.h).mean;
    return m[2] > 200 && m[0] < 90;
  });
  const kept = await a.must('load_avatar_image');
  check('a copy of the picture is kept', typeof kept === 'string' && /^data:image\/(webp|png);base64,/.test(kept), String(kept).slice(0, 40));

  // No Spout2 sender here: the program waits for any, and the page says so.
  await kind('spout');
  const wanted = await page.evaluate(() => t('zediz.toast.no_spout'));
  await waitFor('the no-sender toast', async () => (await page.textContent('#toastText')) === wanted, { timeout: 10000 })
    .then(() => check('without senders the page waits for one and says so', true), (e) => check('without senders the page waits for one and says so', false, e.message));

  await kind('off');
  await waitFor('no own layer with the avatar off', async () => !(await own()), { timeout: 20000 })
    .then(() => check('off removes the own layer', true), async (e) => check('off removes the own layer', false, `${e.message} ${JSON.stringify(await own())}`));

  // Entering again: the last choice is marked in the picker; a source still live keeps it shut.
  page.on('dialog', (d) => d.dismiss());
  const reenter = async () => {
    await page.click('#leaveBtn');
    await waitFor('the entry screen', () => onEntry(page), { timeout: 10000 });
    await page.fill('#entryCode', ROOM);
    await page.click('#joinBtn');
    await page.waitForSelector('#roomScreen:not([hidden])');
  };
  await reenter();
  check('the picker opens again with the last choice marked', await pickerOpened() &&
    JSON.stringify(await page.evaluate(() => [...document.querySelectorAll('.src-kind.previous')].map((b) => b.dataset.kind))) === '["off"]');
  await kind('monitor');
  await ownIs('the monitor again', (l) => l && l.src_w === 1920);
  // Leaving forgets a captured monitor, so the next room asks again; a picture stays chosen.
  await reenter();
  check('a captured monitor is asked for again in the next room', await pickerOpened() &&
    JSON.stringify(await page.evaluate(() => [...document.querySelectorAll('.src-kind.previous')].map((b) => b.dataset.kind))) === '["monitor"]');
  await kind('image');
  await page.setInputFiles('#srcImageFile', picture);
  await ownIs('the picture again', (l) => l && l.name === 'avatar image');
  await reenter();
  check('a live picture keeps the picker shut', !(await pickerOpened()) && !!(await own()), JSON.stringify(await own()));
}, { deadlineMs: 150000 });
