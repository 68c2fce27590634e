// Pictures decoded by the real pages of two programs in a room: a badge chosen from a file on one
// page is drawn over that participant's layer on the other's stage; a 200-frame GIF dropped in as a
// room item becomes 64 frames that keep the file's total time and animate on both; the shrinker
// steps down in multiples of 8 and gives up below 128 with its reason, and shrinks a large animation into an
// item the room accepts; a room background offered and chosen by the host shows behind the layers
// on both stages; 2048 × 1536 pictures (the avatar image chosen from a file, a picture pasted as an
// image layer, a peer's image avatar) cross the bridge and show on the other stage, both programs
// encoding and decoding with the external ffmpeg. Test pictures are made here with ffmpeg.
import { execFileSync } from 'node:child_process';
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { checkTurnsRed, chooseFile, regionStats, runChecks, waitFor } from './room_harness.mjs';

const ROOM = 'IMG234';

function ffmpeg(out, ...args) {
  execFileSync('ffmpeg', ['-hide_banner', '-loglevel', 'error', '-y', ...args, out]);
  return out;
}

// Frame count and total time (ms) of a GIF from its graphic control extensions.
function gifTiming(file) {
  const b = readFileSync(file);
  let frames = 0, ms = 0;
  for (let i = 0; i + 5 < b.length; i++) {
    if (b[i] === 0x21 && b[i + 1] === 0xf9 && b[i + 2] === 0x04) { frames++; ms += b.readUInt16LE(i + 4) * 10; i += 7; }
  }
  return { frames, ms };
}

const layerOf = (s, name) => (s.layers ?? []).find((l) => l.name === name);

// A file pasted on the page with Ctrl+V, as the clipboard hands it over.
async function pasteFile(page, file, type) {
  await page.evaluate(([b64, name, ty]) => {
    const bin = atob(b64);
    const bytes = new Uint8Array(bin.length);
    for (let i = 0; i < bin.length; i++) bytes[i] = bin.charCodeAt(i);
    const dt = new DataTransfer();
    dt.items.add(new File([bytes], name, { type: ty }));
    document.body.dispatchEvent(new ClipboardEvent('paste', { clipboardData: dt, bubbles: true, cancelable: true }));
  }, [readFileSync(file).toString('base64'), file.split('/').pop(), type]);
}

// Waits until the middle of a layer in a program's preview has about the colour `rgb`.
async function checkLayerColour(check, label, p, name, rgb) {
  const preview = await p.openPreview();
  let last = 'no layer';
  try {
    await waitFor(label, async () => {
      const l = layerOf(await p.state(), name);
      const f = preview.frame;
      if (!l || !f) return null;
      const { x, y, w, h } = l.rect;
      const st = regionStats(f, (x + w * 0.4) * f.w, (y + h * 0.4) * f.h, (x + w * 0.6) * f.w, (y + h * 0.6) * f.h);
      last = `${JSON.stringify(st.mean)} chroma=${l.chroma} ${JSON.stringify(l.chroma_rgb)} auto=${l.chroma_auto} alpha=${l.alpha}`;
      return st.mean.every((v, i) => Math.abs(v - rgb[i]) < 40) ? st : null;
    }, { timeout: 30000, interval: 250 });
    check(label, true);
  } catch (e) {
    check(label, false, `${last} ${e.message}`);
  }
}

// Every put_room_item_frame the page sends, as seen on the wire.
function frameSpy(page) {
  const sent = [];
  page.on('request', (r) => {
    if (r.url().endsWith('/invoke/put_room_item_frame')) {
      const { name, index, total, durMs, width, height } = JSON.parse(r.postData());
      sent.push({ name, index, total, durMs, width, height });
    }
  });
  return sent;
}

await runChecks('pictures decoded by the pages', async (room, check) => {
  const work = room.work;
  const badgePng = ffmpeg(join(work, 'badge.png'), '-f', 'lavfi', '-i', 'color=c=red:s=96x64', '-frames:v', '1');
  const smallGif = ffmpeg(join(work, 'small.gif'), '-f', 'lavfi', '-i', 'testsrc=s=64x64:r=30', '-frames:v', '200');
  const wideGif = ffmpeg(join(work, 'wide.gif'), '-f', 'lavfi', '-i', 'testsrc=s=1100x80:r=25', '-frames:v', '100');
  const noiseGif = ffmpeg(join(work, 'noise.gif'), '-f', 'lavfi', '-i', 'nullsrc=s=160x160:r=10',
    '-vf', "format=rgb24,geq=r='random(1)*255':g='random(2)*255':b='random(3)*255'", '-frames:v', '64');
  const bgPng = ffmpeg(join(work, 'bg.png'), '-f', 'lavfi', '-i', 'color=c=0x00c0ff:s=640x360', '-frames:v', '1');

  await room.startService();
  // Alice sends what her canvas shows, so her pictures reach the other stage. Both encode and
  // decode with the external ffmpeg and its default settings.
  const external = { MIRUN_INPROC_CODEC: '0' };
  const a = await room.startProgram('alice', { ...external, MIRUN_DEBUG_SOURCE: '' });
  const b = await room.startProgram('bob', external);
  const sentA = frameSpy(a.page);
  const sentB = frameSpy(b.page);
  for (const p of [a, b]) p.page.on('dialog', (d) => d.dismiss());
  await a.enterByPage(ROOM);
  const idA = await a.userId();
  await b.enterByPage(ROOM);
  const idB = await b.userId();
  await a.waitPeerLayer(idB, 40000);

  // ---- 2048 × 1536 pictures: the avatar image, a pasted image layer, a peer's image avatar ----
  // (in colours no stage takes for a key colour: a peer's picture all green, blue or magenta would be)
  const photo = ffmpeg(join(work, 'photo.png'), '-f', 'lavfi', '-i', 'color=c=0xff8000:s=2048x1536', '-frames:v', '1');
  const shot = ffmpeg(join(work, 'shot.png'), '-f', 'lavfi', '-i', 'color=c=0xe0e0e0:s=2048x1536', '-frames:v', '1');
  const peerPic = ffmpeg(join(work, 'peer.jpg'), '-f', 'lavfi', '-i', 'color=c=0xffe000:s=2048x1536', '-frames:v', '1');
  await chooseFile(a.page, '#srcImageFile', photo);
  const avatar = await waitFor('A: the avatar image layer with its size', async () => {
    const l = layerOf(await a.state(), 'avatar image');
    return l?.src_w > 0 ? l : null;
  })
    .catch(async () => ({ toast: await a.page.textContent('#toastText') }));
  check('A: the 2048 × 1536 photo is the avatar image', avatar.src_w === 2048 && avatar.src_h === 1536, JSON.stringify(avatar));
  await b.waitPeerLayer(idA, 40000);
  await checkLayerColour(check, 'B: A\'s avatar image on B\'s stage', b, `peer:${idA}`, [255, 128, 0]);
  // The external codecs carry both ways, and each peer keeps its one decoder (a child that cannot
  // run its settings would be started anew at every keyframe).
  const pattern = await a.waitPatternAt(`peer:${idB}`, 40000).then(() => '', (e) => e.message);
  check('A: B\'s pattern through the external codecs', pattern === '', pattern);
  const decoders = (p, id) => p.proc.lines.filter((l) => l.line.includes(`decode pipeline layer=peer:${id} decoder=`)).length;
  // B may show A's image before A's stream is first decoded there; a loaded machine starts it later.
  await waitFor('B decodes A\'s stream', () => decoders(b, idA) >= 1, { timeout: 30000, interval: 250 }).catch(() => null);
  check('one external decoder for each peer', [decoders(a, idB), decoders(b, idA)].every((n) => n >= 1 && n <= 2),
    `${decoders(a, idB)} ${decoders(b, idA)}`);
  check('the external encoder runs here', !!a.proc.findLine(/encode pipeline encoder=libx264 \(SW\)/));

  const added = await a.page.evaluate(() => t('zediz.toast.image_added'));
  await pasteFile(a.page, shot, 'image/png');
  const pasted = await waitFor('A confirms the pasted picture', async () => {
    const toast = await a.page.textContent('#toastText');
    return toast === added || /large|不正/.test(toast) ? toast : null;
  }).catch((e) => e.message);
  const layer = await waitFor('A: the image layer\'s size', async () =>
    (await a.state()).layers.find((l) => l.name.startsWith('image:') && l.src_w > 0) ?? null).catch(() => null);
  check('A: the pasted 2048 × 1536 picture is an image layer', pasted === added && layer?.src_w === 2048 &&
    layer?.src_h === 1536, `${pasted} ${JSON.stringify(layer)}`);
  await checkLayerColour(check, 'B: A\'s pasted picture on B\'s stage', b, `peer:${idA}`, [224, 224, 224]);
  if (layer) await a.must('remove_image_layer', { idx: (await a.state()).layers.findIndex((l) => l.name === layer.name) });

  const raw = await room.rawMember(ROOM, 'facade01');
  raw.send({ type: 'image-source', img: `data:image/jpeg;base64,${readFileSync(peerPic).toString('base64')}` });
  const peerLayer = await waitFor('B: the peer\'s image avatar', async () => layerOf(await b.state(), 'peer:facade01') ?? null)
    .catch((e) => ({ error: e.message }));
  check('B: a peer\'s 2048 × 1536 image avatar is a layer', peerLayer.src_w === 2048 && peerLayer.src_h === 1536,
    JSON.stringify(peerLayer));
  await checkLayerColour(check, 'B: the peer\'s image avatar on B\'s stage', b, 'peer:facade01', [255, 224, 0]);
  raw.ws.close();
  const host = await waitFor('a host', async () => ((await a.state()).is_host ? a : (await b.state()).is_host ? b : null));
  // Name cards sit where the badge goes.
  await host.must('set_namecard_style', {
    timing: 'off', fontSize: 32, offsetY: 20, outerStroke: 8, innerStroke: 4, bold: true, titleBold: false,
    showTitle: true, nameColor: '#ffffff', outerColor: '#ffffff', innerColor: '#808080', nameBg: false,
    nameBgColor: '#000000', nameBgAlpha: 0.6, nameBgRadius: 4, nameBgPill: false, nameBgWidthPct: 100, fontFamily: 'Yu Gothic UI',
  });

  // ---- a badge from a file on A's page, drawn over A's layer on B's stage ----
  await b.must('set_mode', { modeB: true });
  const pb = await b.openPreview();
  const badgeSpot = async () => {
    const l = layerOf(await b.state(), `peer:${idA}`);
    const f = pb.frame;
    if (!l || !f) return null;
    const left = l.rect.x * f.w, top = l.rect.y * f.h, w = l.rect.w * f.w, h = l.rect.h * f.h;
    // Inside the badge, up and left of its centre: the centre lies on a round layer's edge, which
    // the outline ring draws over.
    const side = Math.min(w, h);
    const cx = left + w * 0.85 - side * 0.09, cy = top + h * 0.85 - side * 0.09, r = side * 0.04;
    return regionStats(f, cx - r, cy - r, cx + r, cy + r);
  };
  await a.must('set_char_badge', { show: true, size: 30, offX: 0, offY: 0, border: 0, img: null });
  const bare = await waitFor('B\'s preview of A\'s layer', badgeSpot);
  await chooseFile(a.page, '#badgeFile', badgePng);
  await waitFor('A\'s page confirms the badge', async () => (await a.page.textContent('#toastText')) === 'Badge picture set');
  await checkTurnsRed(check, 'badge from a file drawn on the other stage', 'A\'s badge is red over A\'s layer on B\'s stage', badgeSpot, bare, 20000);
  await b.must('set_mode', { modeB: false });

  // ---- a 200-frame GIF as A's room item: 64 frames, the file's total time, animating on both ----
  const timing = gifTiming(smallGif);
  const item = `item:${idA}:0`;
  await chooseFile(a.page, '#itemFile', smallGif);
  for (const [p, sent] of [[a, sentA], [b, sentB]]) {
    const frames = await waitFor(`${p.name}: 64 frames sent`, () => {
      const mine = sent.filter((f) => f.name === item);
      return mine.length >= 64 ? mine : null;
    });
    const total = frames.reduce((n, f) => n + f.durMs, 0);
    check(`${p.name}: 64 frames in order keeping the file's ${timing.frames} frames' time`,
      timing.frames === 200 && frames.length === 64 && frames.every((f, i) => f.index === i && f.total === 64) && total === timing.ms,
      `${frames.length} frames, ${total} ms of ${timing.ms}`);
    const listed = await waitFor(`${p.name}: the item listed`, async () => (await p.state()).room_items.find((i) => i.name === item));
    check(`${p.name}: the item holds 64 frames`, listed.frames === 64, JSON.stringify(listed));
    const seen = new Set();
    const moved = await waitFor(`${p.name}: the item animates`, async () => {
      seen.add((await p.state()).room_items.find((i) => i.name === item)?.idx);
      return seen.size > 1;
    }, { timeout: 30000, interval: 50 }).catch(() => false);
    check(`${p.name}: the item animates`, moved, [...seen].join());
  }

  // ---- the shrinker: a noisy animation that no side fits ----
  await a.must('clear_my_room_item', { slot: 0 });
  await waitFor('the item gone from A\'s page', () => a.page.evaluate((n) => !layers.some((l) => l.name === n), item));
  a.page.on('console', (m) => { if (m.text().startsWith('roomitem')) console.log(`alice's page: ${m.text()}`); });
  await chooseFile(a.page, '#itemFile', noiseGif);
  const failText = await a.page.evaluate(() => t('roomitem.fail_size'));
  await waitFor('the size failure on A\'s page', async () => (await a.page.textContent('#toastText')) === failText, { timeout: 120000 });
  const report = await a.page.evaluate(() => lastShrinkReport);
  const sides = (report?.tries ?? []).map((x) => x.side);
  check('shrinker: the full side, 0.85 of it, then the floor of 128, in its worker', report?.where === 'worker' &&
    sides.join() === '160,136,128' && report.frames === 64,
  JSON.stringify(report));
  check('shrinker: nothing sent for a failed item', !layerOf(await a.state(), item));

  // ---- the shrinker: an animation wider than the limit shrunk into an accepted item ----
  const before = sentB.length;
  await chooseFile(a.page, '#itemFile', wideGif);
  const shrunk = await waitFor('B gets the shrunk item', () => {
    const mine = sentB.slice(before).filter((f) => f.name === item);
    return mine.length === 64 ? mine : null;
  }, { timeout: 60000 });
  const wide = gifTiming(wideGif);
  const r2 = await a.page.evaluate(() => lastShrinkReport);
  check('shrinker: the wide animation fits at 256 and keeps its time', r2?.tries?.length === 1 && r2.tries[0].side === 256 &&
    shrunk.reduce((n, f) => n + f.durMs, 0) === wide.ms && shrunk[0].width === 256,
  `${JSON.stringify(r2)} ${JSON.stringify(shrunk[0])}`);

  // ---- a room background offered by B and chosen by the host, behind the layers on both ----
  const bgUrl = `data:image/png;base64,${readFileSync(bgPng).toString('base64')}`;
  await b.must('set_my_room_bg', { img: bgUrl, source: null, crop: null });
  await waitFor('the host sees B\'s offer', async () => (await host.must('get_room_bg_candidates')).some((c) => c[0] === idB));
  await host.must('select_room_bg', { owner: idB });
  for (const p of [a, b]) {
    const preview = await p.openPreview();
    try {
      await waitFor(`${p.name}: the background behind the layers`, async () => {
        const s = await p.state();
        const f = preview.frame;
        if (!f) return null;
        // A spot no layer covers.
        const free = [[0.02, 0.04], [0.5, 0.04], [0.02, 0.96], [0.98, 0.96], [0.98, 0.04]].find(([x, y]) =>
          !(s.layers ?? []).some((l) => x >= l.rect.x && x <= l.rect.x + l.rect.w && y >= l.rect.y && y <= l.rect.y + l.rect.h));
        if (!free) throw new Error('no free spot');
        const st = regionStats(f, free[0] * f.w - 3, free[1] * f.h - 3, free[0] * f.w + 3, free[1] * f.h + 3);
        if (Math.abs(st.mean[0] - 0) < 30 && Math.abs(st.mean[1] - 192) < 30 && st.mean[2] > 225) return st;
        throw new Error(JSON.stringify(st.mean));
      }, { timeout: 20000, interval: 250 });
      check(`${p.name}: the room background shows`, true);
    } catch (e) {
      check(`${p.name}: the room background shows`, false, e.message);
    }
  }
}, { deadlineMs: 290000 });
