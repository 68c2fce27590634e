// Each program's own layer in a room, entered from the program's own page: the name, title and
// background chosen on the entry screen show on the own layer (on the stage, in "Mirun Out" and
// in a photo) and the background reaches the peer; a badge kept from an earlier start shows over
// the own layer; a host coming back to a room it remembers finds its own layer at its place there
// and the room's name-card style; leaving forgets a captured camera, so the next room asks for
// the source again. The own pictures are Spout senders of another process whose left half is
// transparent, so the entry background shows there. Run by test_room_own.sh in namespaces of its own.
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { inflateSync } from 'node:zlib';
import { grabSpoutSender, regionStats, runChecks, startSpoutSender, waitFor } from './room_harness.mjs';

const ROOM = 'OWN234', OTHER = 'OWN567', LATER = 'OWN892';
const CANVAS_H = 720;
const PHOTO = fileURLToPath(new URL('../../src/capture/camcut/testdata/astronaut.png', import.meta.url));
const MAGENTA = [255, 0, 255], CYAN = [0, 255, 255];
const LEFT = { x: 0.02, y: 0.05, w: 0.46, h: 0.46 }, RIGHT = { x: 0.52, y: 0.5, w: 0.46, h: 0.46 };

// An 8-bit RGBA PNG as the photo writer makes it (one IDAT stream, no interlace).
function readPng(file) {
  const buf = readFileSync(file);
  let off = 8, w = 0, h = 0;
  const idat = [];
  while (off < buf.length) {
    const len = buf.readUInt32BE(off), type = buf.toString('latin1', off + 4, off + 8);
    const data = buf.subarray(off + 8, off + 8 + len);
    if (type === 'IHDR') { w = data.readUInt32BE(0); h = data.readUInt32BE(4); }
    if (type === 'IDAT') idat.push(data);
    off += 12 + len;
  }
  const raw = inflateSync(Buffer.concat(idat));
  const rgba = new Uint8Array(w * h * 4);
  const stride = w * 4;
  for (let y = 0; y < h; y++) {
    const filter = raw[y * (stride + 1)];
    const line = raw.subarray(y * (stride + 1) + 1, (y + 1) * (stride + 1));
    for (let i = 0; i < stride; i++) {
      const a = i >= 4 ? rgba[y * stride + i - 4] : 0, b = y > 0 ? rgba[(y - 1) * stride + i] : 0;
      const c = i >= 4 && y > 0 ? rgba[(y - 1) * stride + i - 4] : 0;
      const p = a + b - c, pa = Math.abs(p - a), pb = Math.abs(p - b), pc = Math.abs(p - c);
      const pred = [0, a, b, (a + b) >> 1, pa <= pb && pa <= pc ? a : pb <= pc ? b : c][filter];
      rgba[y * stride + i] = (line[i] + pred) & 255;
    }
  }
  return { w, h, rgba };
}

// White pixels of the name card (white text in a white outer stroke) just above the layer's
// bottom edge; nothing else on these layers is white.
function cardWhite(frame, rect) {
  const s = frame.h / CANVAS_H;
  const cx = (rect.x + rect.w / 2) * frame.w, bottom = (rect.y + rect.h) * frame.h;
  let n = 0;
  for (let y = Math.round(bottom - 90 * s); y < Math.round(bottom - 8 * s); y++) {
    for (let x = Math.round(cx - 100 * s); x < Math.round(cx + 100 * s); x++) {
      const i = (y * frame.w + x) * 4;
      if (Math.min(frame.rgba[i], frame.rgba[i + 1], frame.rgba[i + 2]) > 225) n++;
    }
  }
  return n;
}

// The left, transparent half of the own picture, above the card: the entry background.
const bgSpot = (frame, r) => regionStats(frame, (r.x + r.w * 0.08) * frame.w, (r.y + r.h * 0.15) * frame.h,
  (r.x + r.w * 0.4) * frame.w, (r.y + r.h * 0.5) * frame.h);
// A probe's failure with what it saw, for the report of the wait.
const not = (seen) => { throw new Error(typeof seen === 'string' ? seen : JSON.stringify(seen)); };
const near = (mean, rgb, tol = 40) => mean.every((v, i) => Math.abs(v - rgb[i]) <= tol);
const nearRect = (a, b) => ['x', 'y', 'w', 'h'].every((k) => Math.abs(a[k] - b[k]) < 1e-4);

// The card and the background on the own layer in one picture.
function ownLook(frame, rect, rgb) {
  const white = cardWhite(frame, rect), bg = bgSpot(frame, rect).mean;
  return white >= 30 && near(bg, rgb) ? true : not(`card ${white} white pixels, background ${JSON.stringify(bg)}`);
}

// The program's "Mirun Out" sender, named after its instance.
const outName = (p) => /name=(Mirun Out.*?) width=/.exec(p.proc.findLine(/spout sender 登録 name=Mirun Out/).line)[1];

const layerOf = async (p, name) => {
  const layers = (await p.state()).layers ?? [];
  const idx = layers.findIndex((l) => l.name === name);
  return idx < 0 ? null : { ...layers[idx], idx };
};

// Fills the entry card as the user does and enters the room.
async function enterWithCard(p, room, { name, title, bg }) {
  const page = p.page;
  await page.waitForSelector('body.ready');
  await page.fill('#entryName', name);
  await page.fill('#entryTitle', title);
  await page.setChecked('#bgOn', !!bg);
  if (bg) await page.fill('#bgC1', bg);
  await page.setChecked('#bgGrad', false);
  await p.enterByPage(room);
}

async function leaveByPage(p) {
  await p.page.click('#leaveBtn');
  await p.page.waitForSelector('#entryScreen:not([hidden])');
}

await runChecks('the own layer in a room', async (room, check) => {
  const expect = (what, probe, timeout = 20000) => waitFor(what, probe, { timeout, interval: 250 })
    .then((v) => check(what, true) && v, (e) => check(what, false, e.message));
  const tag = room.work.split('/').pop();
  const nsA = `own-${tag}-a`, nsB = `own-${tag}-b`;
  await Promise.all([startSpoutSender(nsA, 'Cam A'), startSpoutSender(nsB, 'Cam B')]);
  await room.startService();
  const envA = { MIRUN_SHM_NAMESPACE: nsA, MIRUN_PHOTO_DIR: join(room.work, 'photos-a') };
  const envB = { MIRUN_SHM_NAMESPACE: nsB, MIRUN_PHOTO_DIR: join(room.work, 'photos-b'), MIRUN_FAKE_CAMERA: PHOTO };

  // Alice chose a badge at an earlier start.
  const first = await room.startProgram('alice', envA);
  const badgePng = await first.page.evaluate(() => {
    const c = document.createElement('canvas');
    c.width = c.height = 64;
    const g = c.getContext('2d');
    g.fillStyle = '#ff0000';
    g.fillRect(0, 0, 64, 64);
    return c.toDataURL('image/png');
  });
  await first.must('set_char_badge', { show: true, size: 30, offX: 0, offY: 0, border: 0, img: badgePng });
  await first.proc.stop();
  const [a, b] = await Promise.all([room.startProgram('alice', envA, { restartOf: first }), room.startProgram('bob', envB)]);
  for (const p of [a, b]) p.page.on('dialog', (d) => d.dismiss());

  await enterWithCard(a, ROOM, { name: 'Alice', title: 'Host', bg: '#ff00ff' });
  const idA = await a.userId();
  await waitFor('alice hosts the empty room', async () => (await a.state()).is_host);
  await enterWithCard(b, ROOM, { name: 'Bob', title: 'Guest', bg: '#00ffff' });
  const idB = await b.userId();
  const own = new Map([[a, { layer: 'Cam A', name: 'Alice', title: 'Host', bg: MAGENTA, ns: nsA, photos: envA.MIRUN_PHOTO_DIR }],
    [b, { layer: 'Cam B', name: 'Bob', title: 'Guest', bg: CYAN, ns: nsB, photos: envB.MIRUN_PHOTO_DIR }]]);

  // The host puts the two side by side, so neither covers the other's own layer.
  const ownA = await waitFor('alice\'s own layer', () => layerOf(a, 'Cam A'));
  await a.must('set_layer_rect', { idx: ownA.idx, ...LEFT });
  const peerB = await a.waitPeerLayer(idB, 40000);
  await a.must('set_layer_rect', { idx: (await layerOf(a, peerB.name)).idx, ...RIGHT });
  await waitFor('bob\'s own layer where the host put it', async () => {
    const l = await layerOf(b, 'Cam B');
    return l && nearRect(l.rect, RIGHT);
  });

  for (const [p, o] of own) {
    await expect(`${p.name}: the entry name and title on the own layer`, async () => {
      const l = await layerOf(p, o.layer);
      return l && l.display_name === o.name && l.title === o.title;
    });
    const preview = await p.openPreview();
    await expect(`${p.name}: own name card and entry background on the stage`, async () => {
      const l = await layerOf(p, o.layer);
      return l && preview.frame ? ownLook(preview.frame, l.rect, o.bg) : null;
    });
    const l = await layerOf(p, o.layer);
    await expect(`${p.name}: own name card and entry background in "Mirun Out"`,
      () => ownLook(grabSpoutSender(o.ns, outName(p), join(room.work, `${p.name}-out.pam`)), l.rect, o.bg), 10000);
    await p.must('photo_start', { sec: 0, all: false });
    const shot = await waitFor(`${p.name}: the photo`, async () => {
      const s = await p.must('photo_status');
      return s.seq >= 1 && s.last_ok ? s : null;
    });
    try {
      check(`${p.name}: own name card and entry background in a photo`, ownLook(readPng(join(o.photos, shot.last_file)), l.rect, o.bg));
    } catch (e) {
      check(`${p.name}: own name card and entry background in a photo`, false, e.message);
    }
  }
  for (const [p, peer, o] of [[b, idA, own.get(a)], [a, idB, own.get(b)]]) {
    await expect(`${p.name} takes ${peer === idA ? 'alice' : 'bob'}'s entry background`, async () => {
      const l = await layerOf(p, `peer:${peer}`);
      return l && JSON.stringify(l.bg_rgba) === JSON.stringify([...o.bg, 255]) ? true : not(l?.bg_rgba);
    });
  }

  // The badge of the earlier start over the own layer (badges show in the personal arrangement,
  // here with the own layer in it), its picture baked by the page.
  await a.must('set_show_self', { visible: true });
  await a.must('set_mode', { modeB: true });
  const pa = await a.openPreview();
  await expect('alice: the badge of the earlier start over the own layer', async () => {
    const l = await layerOf(a, 'Cam A');
    const f = pa.frame;
    if (!l || !f) return null;
    // Red pixels in the badge's square (30 % of the short side, centred at 85 % of the layer);
    // the small layer's name card covers part of it.
    const w = l.rect.w * f.w, h = l.rect.h * f.h, half = (0.3 * Math.min(w, h)) / 2;
    const cx = l.rect.x * f.w + w * 0.85, cy = l.rect.y * f.h + h * 0.85;
    let red = 0;
    for (let y = Math.round(cy - half); y < Math.round(cy + half); y++) {
      for (let x = Math.round(cx - half); x < Math.round(cx + half); x++) {
        const i = (y * f.w + x) * 4;
        if (f.rgba[i] > 200 && f.rgba[i + 1] < 60 && f.rgba[i + 2] < 60) red++;
      }
    }
    return red >= 0.2 * half * half ? true : not(`${red} red pixels`);
  });
  await a.must('set_mode', { modeB: false });

  // Leaving forgets a captured camera: the next room asks for the source again.
  await b.page.click('#avatarSrcBtn');
  await b.page.click('.src-kind[data-kind="camera"]');
  await b.proc.waitLine(/set_capture_source kind=camera/);
  await waitFor('bob\'s camera layer', () => layerOf(b, 'WGC monitor 0'));
  await leaveByPage(b);
  await b.enterByPage(LATER);
  await expect('after leaving, the next room asks for the source again',
    () => b.page.isVisible('#srcPicker'), 10000);

  // The host's own place and the room's name-card style, remembered for this room; another room
  // changes both; back here they return.
  const style = (inner) => ({
    timing: 'always', fontSize: 32, offsetY: 20, outerStroke: 8, innerStroke: 4, bold: true, titleBold: false,
    showTitle: true, nameColor: '#ffffff', outerColor: '#ffffff', innerColor: inner, nameBg: false,
    nameBgColor: '#000000', nameBgAlpha: 0.6, nameBgRadius: 4, nameBgPill: false, nameBgWidthPct: 100,
    fontFamily: 'Yu Gothic UI',
  });
  const placeHere = { x: 0.1, y: 0.2, w: 0.4, h: 0.4 }, placeThere = { x: 0.5, y: 0.1, w: 0.3, h: 0.3 };
  const arrange = async (rect, inner) => {
    await a.must('set_layer_rect', { idx: (await layerOf(a, 'Cam A')).idx, ...rect });
    await a.must('set_namecard_style', style(inner));
  };
  await arrange(placeHere, '#808080');
  await leaveByPage(a);
  await a.enterByPage(OTHER);
  await waitFor('alice hosts the other room', async () => (await a.state()).is_host);
  await arrange(placeThere, '#202020');
  await leaveByPage(a);
  await a.enterByPage(ROOM);
  await waitFor('alice hosts the remembered room', async () => (await a.state()).host_id === idA);
  await expect('the host\'s own layer back at its place in the remembered room', async () => {
    const l = await layerOf(a, 'Cam A');
    return l && nearRect(l.rect, placeHere) ? true : not(l?.rect);
  });
  await expect('the remembered room\'s name-card style', async () => {
    const n = (await a.state()).namecard;
    return n?.inner_color?.join() === '128,128,128' ? true : not(n?.inner_color);
  });
}, { deadlineMs: 170000 });
