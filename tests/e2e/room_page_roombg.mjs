// The room background menu of the real pages of two programs in a room: a picture chosen on the
// guest's page is cropped (zoomed and dragged) and offered; the host's menu lists it and applying it
// shows the cropped part behind the layers on both stages; withdrawing it empties the host's open
// list and the stages; a guest who asks first sees the prompt, and declining or accepting does what
// it says; a short MP4 is offered with a poster from its first frame, and one too long is refused.
// Test pictures and videos are made here with ffmpeg.
import { execFileSync } from 'node:child_process';
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { chooseFile, regionStats, runChecks, sleep, waitFor } from './room_harness.mjs';

const ROOM = 'RBG234';

function ffmpeg(out, ...args) {
  execFileSync('ffmpeg', ['-nostdin', '-hide_banner', '-loglevel', 'error', '-y', ...args, out]);
  return out;
}

async function enterByPage(p) {
  await p.page.waitForSelector('body.ready');
  await p.page.fill('#entryName', p.name);
  await p.page.fill('#entryCode', ROOM);
  await p.page.click('#joinBtn');
  await p.page.waitForSelector('#roomScreen:not([hidden])');
}

// The bodies of one command as the page sends them.
function callSpy(page, command) {
  const sent = [];
  page.on('request', (r) => {
    if (r.url().endsWith(`/invoke/${command}`)) sent.push(JSON.parse(r.postData()));
  });
  return sent;
}

const toastIs = (p, text) => waitFor(`${p.name}: the toast "${text}"`, async () => (await p.page.textContent('#toastText')) === text);
const textOf = (p, key) => p.page.evaluate((k) => t(k), key);

// Mean colour of the page's own stage around a canvas point no layer covers.
async function stageColour(p) {
  const s = await p.state();
  const spot = [[0.02, 0.04], [0.5, 0.04], [0.02, 0.96], [0.98, 0.96], [0.98, 0.04]].find(([x, y]) =>
    !(s.layers ?? []).some(({ rect: r }) => x >= r.x - 0.02 && x <= r.x + r.w + 0.02 && y >= r.y - 0.02 && y <= r.y + r.h + 0.02));
  if (!spot) throw new Error('no free spot');
  const f = await p.page.evaluate(([fx, fy]) => {
    const c = document.getElementById('preview');
    const copy = new OffscreenCanvas(c.width, c.height).getContext('2d');
    copy.drawImage(c, 0, 0);
    const x = Math.round(fx * c.width) - 2, y = Math.round(fy * c.height) - 2;
    return { w: 4, h: 4, rgba: Array.from(copy.getImageData(Math.max(0, x), Math.max(0, y), 4, 4).data) };
  }, spot);
  return regionStats(f, 0, 0, 4, 4).mean;
}

const near = (got, want, tol = 40) => got.every((v, i) => Math.abs(v - want[i]) <= tol);

async function stageShows(check, p, label, want, not = false) {
  try {
    await waitFor(`${p.name}: ${label}`, async () => {
      const c = await stageColour(p);
      if (near(c, want) !== not) return c;
      throw new Error(JSON.stringify(c));
    }, { timeout: 20000, interval: 300 });
    check(`${p.name}: ${label}`, true);
  } catch (e) {
    check(`${p.name}: ${label}`, false, e.message);
  }
}

// The rows of the open menu: uid and the tags shown.
const menuRows = (p) => p.page.evaluate(() => [...document.querySelectorAll('#roomBgList .roombg-row')].map((li) => ({
  uid: li.dataset.uid, current: li.classList.contains('current'),
  tags: [...li.querySelectorAll('.roombg-tag')].map((e) => e.textContent),
})));

const pictureSize = (page, url) => page.evaluate(async (u) => {
  const img = new Image();
  img.src = u;
  await img.decode();
  return [img.naturalWidth, img.naturalHeight];
}, url);

await runChecks('room background menu', async (room, check) => {
  const work = room.work;
  // Red on the left, cyan on the right: only the right half survives the crop below.
  const halves = ffmpeg(join(work, 'halves.png'), '-f', 'lavfi', '-i', 'color=c=red:s=400x600',
    '-f', 'lavfi', '-i', 'color=c=0x00c0ff:s=400x600', '-filter_complex', 'hstack', '-frames:v', '1');
  const clip = ffmpeg(join(work, 'clip.mp4'), '-f', 'lavfi', '-i', 'color=c=0x20e020:s=320x240:r=15:d=2',
    '-c:v', 'libx264', '-pix_fmt', 'yuv420p', '-g', '15');
  const long = ffmpeg(join(work, 'long.mp4'), '-f', 'lavfi', '-i', 'color=c=gray:s=64x36:r=1:d=31',
    '-c:v', 'libx264', '-pix_fmt', 'yuv420p');

  await room.startService();
  const env = { MIRUN_GPU: '0' };
  const [a, b] = await Promise.all([room.startProgram('alice', env), room.startProgram('bob', env)]);
  await enterByPage(a);
  const idA = await a.userId();
  await room.waitJoined(ROOM, idA);
  await waitFor('alice hosts', async () => (await a.state()).is_host);
  // The page learns its role on its next refresh; the menu below is driven through what it shows.
  await a.page.waitForSelector('#roleBadge.host', { timeout: 20000 });
  await enterByPage(b);
  const idB = await b.userId();
  await a.waitPeerLayer(idB, 40000);
  await b.waitPeerLayer(idA, 40000);
  const offers = callSpy(b.page, 'set_my_room_bg');
  const videoOffers = callSpy(b.page, 'set_my_room_bg_video');

  // ---- the guest crops a picture: zoomed to half, dragged to the right edge ----
  await b.page.click('#roomBgBtn');
  await b.page.waitForSelector('#roomBgPicker:not([hidden])');
  check('bob: the apply and none buttons are the host\'s', !(await b.page.isVisible('#roomBgApply')) && !(await b.page.isVisible('#roomBgNone')));
  await chooseFile(b.page, '#roomBgFile', halves);
  await b.page.waitForSelector('#roomBgCrop:not([hidden])');
  const cropSize = await b.page.evaluate(() => [document.getElementById('roomBgCropCanvas').width, document.getElementById('roomBgCropCanvas').height]);
  check('the crop dialog fits the picture into 480 × 360', cropSize.join() === '480,360', cropSize.join());
  await b.page.evaluate(() => {
    const z = document.getElementById('roomBgZoom');
    z.value = '50';
    z.dispatchEvent(new Event('input', { bubbles: true }));
  });
  const box = await b.page.locator('#roomBgCropCanvas').boundingBox();
  await b.page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
  await b.page.mouse.down();
  await b.page.mouse.move(box.x + box.width / 2 + 150, box.y + box.height / 2 - 250, { steps: 5 });
  await b.page.mouse.up();
  await b.page.click('#roomBgCropOk');
  await toastIs(b, await textOf(b, 'roombg.toast_offered'));
  const offer = offers.at(-1);
  // The largest 16:9 frame of 800 × 600 is 800 × 450; half of it, dragged right and up to the edges.
  const crop = offer?.crop ?? [];
  check('the crop: half the largest frame, kept inside the picture at the top right',
    crop.length === 4 && [0.5, 0, 0.5, 0.375].every((v, i) => Math.abs(crop[i] - v) < 1e-6), JSON.stringify(crop));
  check('the offer carries a JPEG and the kept full picture', offer?.img?.startsWith('data:image/jpeg;base64,') &&
    offer?.source?.startsWith('data:image/jpeg;base64,'));
  check('the offered picture is 400 × 225', (await pictureSize(b.page, offer.img)).join() === '400,225');
  check('the kept picture is the whole picture', (await pictureSize(b.page, offer.source)).join() === '800,600');
  const remembered = await b.must('get_remembered_room_bg');
  check('the crop is remembered', JSON.stringify(remembered?.crop) === JSON.stringify(crop), JSON.stringify(remembered?.crop));

  // ---- the host applies it from the menu: the right half behind the layers on both stages ----
  await a.page.click('#roomBgBtn');
  await waitFor('alice: bob\'s offer listed', async () => (await menuRows(a)).some((r) => r.uid === idB), { timeout: 20000 });
  await a.page.click(`#roomBgList .roombg-row[data-uid="${idB}"]`);
  await a.page.click('#roomBgApply');
  await waitFor('alice: bob\'s background marked current', async () => (await menuRows(a)).find((r) => r.uid === idB)?.current);
  const selectedTag = await textOf(a, 'roombg.selected');
  check('alice: the current background is labelled', (await menuRows(a)).find((r) => r.uid === idB).tags.includes(selectedTag));
  for (const p of [a, b]) await stageShows(check, p, 'the cropped background behind the layers', [0, 192, 255]);

  // ---- bob withdraws: the host's open list empties and the stages lose it ----
  await b.page.click('#roomBgWithdraw');
  await toastIs(b, await textOf(b, 'roombg.toast_withdrawn'));
  await waitFor('alice: the open list redrawn without bob', async () => (await menuRows(a)).length === 0, { timeout: 20000 });
  check('alice: the empty text shows', await a.page.isVisible('#roomBgEmpty'));
  for (const p of [a, b]) await stageShows(check, p, 'no background after the withdrawal', [0, 192, 255], true);

  // ---- bob asks first: decline keeps it hidden, accept shows it ----
  await b.page.selectOption('#roomBgPolicy', 'confirm');
  await waitFor('bob: the confirm policy stored', async () => (await b.state()).room_bg.recv_policy === 'confirm');
  await b.page.click('#roomBgClose');
  const green = `data:image/png;base64,${readFileSync(ffmpeg(join(work, 'green.png'), '-f', 'lavfi', '-i', 'color=c=0x20e020:s=320x180', '-frames:v', '1')).toString('base64')}`;
  await a.must('set_my_room_bg', { img: green, source: null, crop: null });
  await waitFor('alice: her own offer listed', async () => (await menuRows(a)).some((r) => r.uid === idA), { timeout: 20000 });
  await a.page.click(`#roomBgList .roombg-row[data-uid="${idA}"]`);
  await a.page.click('#roomBgApply');
  await a.page.click('#roomBgClose');
  await stageShows(check, a, 'the host\'s own background', [32, 224, 32]);
  await b.page.waitForSelector('#roomBgConfirm:not([hidden])', { timeout: 20000 });
  let s = await b.state();
  check('bob: the choice waits for his answer', s.room_bg.pending_confirm === idA && !s.room_bg.has_pixels, JSON.stringify(s.room_bg));
  await b.page.click('#roomBgConfirmNo');
  await waitFor('bob: the prompt answered', async () => (await b.state()).room_bg.pending_confirm === '');
  await sleep(2500);
  s = await b.state();
  check('bob: declined, nothing shown, the owner kept, no second prompt',
    !s.room_bg.has_pixels && s.room_bg.owner === idA && await b.page.isHidden('#roomBgConfirm'), JSON.stringify(s.room_bg));
  await a.must('select_room_bg', { owner: idA });
  await b.page.waitForSelector('#roomBgConfirm:not([hidden])', { timeout: 20000 });
  check('bob: the prompt names the owner', (await b.page.textContent('#roomBgConfirmFrom')).includes('alice'));
  await b.page.click('#roomBgConfirmYes');
  await stageShows(check, b, 'accepted, the host\'s background', [32, 224, 32]);

  // ---- a short video from bob's page, and one too long ----
  await b.page.click('#roomBgBtn');
  await chooseFile(b.page, '#roomBgFile', clip);
  await toastIs(b, await textOf(b, 'roombg.toast_offered'));
  const v = videoOffers.at(-1);
  check('the video goes whole, with a poster of its first frame', v && Buffer.from(v.mp4B64, 'base64').equals(readFileSync(clip)) &&
    v.poster.startsWith('data:image/jpeg;base64,'));
  if (v) {
    // 320 × 240 cut to 16:9 is 320 × 180, the smallest size sent.
    check('the poster is the centre at 320 × 180', (await pictureSize(b.page, v.poster)).join() === '320,180');
  }
  await a.page.click('#roomBgBtn');
  const videoTag = await textOf(a, 'roombg.video_badge');
  await waitFor('alice: bob\'s video listed as a video', async () =>
    (await menuRows(a)).find((r) => r.uid === idB)?.tags.includes(videoTag), { timeout: 20000 });
  check('alice: bob\'s video listed as a video', true);
  const before = videoOffers.length;
  await chooseFile(b.page, '#roomBgFile', long);
  await toastIs(b, await textOf(b, 'roombg.video_too_long'));
  check('a 31 s video is refused on the page', videoOffers.length === before);
}, { deadlineMs: 200000 });
