// Pictures on the shared canvas between two real programs: a badge travels from one to the other
// and shows over its layer once the other's page hands back the pixels; a decoration image layer;
// the badge and the avatar copy survive a restart; a two-frame room item appears on both canvases
// at its natural size, animates, and goes with a clear, with its owner leaving and with the session.
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { checkTurnsRed, regionStats, runChecks, sleep, waitFor } from './room_harness.mjs';

const ROOM = 'PIC234';
const PNG = 'data:image/png;base64,iVBORw0KGgo=';
const GIF = 'data:image/gif;base64,R0lGODlhAgACAAAAACw=';

// Base64 of w x h RGBA pixels of one colour.
const solid = (w, h, rgba) => Buffer.from(new Uint8Array(w * h * 4).map((_, i) => rgba[i % 4])).toString('base64');

async function putItem(p, name, colours) {
  for (let i = 0; i < colours.length; i++) {
    await p.must('put_room_item_frame', { name, index: i, total: colours.length, durMs: 100,
      rgbaB64: solid(128, 64, colours[i]), width: 128, height: 64 });
  }
}

// Acts as the page: takes the queued items and hands back two frames for each.
async function decodeQueued(p, colours) {
  const queued = await p.must('take_pending_room_items');
  for (const [name] of queued) await putItem(p, name, colours);
  return queued;
}

const item = (s, name) => (s.layers ?? []).find((l) => l.name === name);

await runChecks('pictures in a room', async (room, check) => {
  await room.startService();
  let a = await room.startProgram('alice');
  const b = await room.startProgram('bob');
  await a.enter(ROOM);
  const idA = await a.userId();
  await b.enter(ROOM);
  const idB = await b.userId();
  await a.waitPeerLayer(idB, 40000);
  await b.waitPeerLayer(idA, 40000);
  // Name cards sit where the badge goes: the host turns them off for this picture.
  const host = await waitFor('a host', async () => ((await a.state()).is_host ? a : (await b.state()).is_host ? b : null));
  await host.must('set_namecard_style', {
    timing: 'off', fontSize: 32, offsetY: 20, outerStroke: 8, innerStroke: 4, bold: true, titleBold: false,
    showTitle: true, nameColor: '#ffffff', outerColor: '#ffffff', innerColor: '#808080', nameBg: false,
    nameBgColor: '#000000', nameBgAlpha: 0.6, nameBgRadius: 4, nameBgPill: false, nameBgWidthPct: 100,
    fontFamily: 'Yu Gothic UI',
  });
  await waitFor('B takes the style', async () => (await b.state()).namecard?.timing === 'off');

  // The badge: queued once on B, baked by B's page, drawn over A's layer in B's personal view.
  await a.must('set_char_badge', { show: true, size: 30, offX: 0, offY: 0, border: 2, img: PNG });
  const queued = await waitFor('B has A\'s badge queued', async () => {
    const q = await b.must('take_pending_badge_imgs');
    return q.find((e) => e[0] === idA);
  });
  check('the badge arrives with its border', queued[1] === PNG && queued[2] === 2, JSON.stringify(queued));
  check('the badge is taken once', !(await b.must('take_pending_badge_imgs')).some((e) => e[0] === idA));
  await b.must('set_mode', { modeB: true });
  const preview = await b.openPreview();
  // Inside where the badge goes on A's layer (lower right, 30 % of the short side): its upper-left
  // part, as its centre lies on a round layer's edge, which the outline ring draws over.
  const badgeSpot = async () => {
    const l = item(await b.state(), `peer:${idA}`);
    const f = preview.frame;
    if (!l || !f) return null;
    const left = l.rect.x * f.w, top = l.rect.y * f.h, w = l.rect.w * f.w, h = l.rect.h * f.h;
    const side = Math.min(w, h);
    const cx = left + w * 0.85 - side * 0.09, cy = top + h * 0.85 - side * 0.09, r = side * 0.04;
    return regionStats(f, cx - r, cy - r, cx + r, cy + r);
  };
  const bare = await waitFor('B\'s preview of A\'s layer', badgeSpot);
  await b.must('set_char_badge_pixels', { userId: idA, rgbaB64: solid(256, 256, [255, 0, 0, 255]), width: 256, height: 256 });
  await checkTurnsRed(check, 'badge drawn', 'the badge is red over A\'s layer in B\'s preview', badgeSpot, bare, 15000);
  await b.must('set_mode', { modeB: false });

  // A decoration picture becomes a layer of its own on A and is drawn there.
  const key = await a.must('add_image_layer', { rgbaB64: solid(64, 64, [0, 0, 255, 255]), width: 64, height: 64 });
  check('an image layer key', /^image:\d+$/.test(key), key);
  const pa = await a.openPreview();
  try {
    await waitFor('the image layer is blue in A\'s preview', async () => {
      const l = item(await a.state(), key);
      const f = pa.frame;
      if (!l || !f) return false;
      const s = regionStats(f, (l.rect.x + l.rect.w * 0.4) * f.w, (l.rect.y + l.rect.h * 0.4) * f.h,
        (l.rect.x + l.rect.w * 0.6) * f.w, (l.rect.y + l.rect.h * 0.6) * f.h);
      return s.mean[2] > 200 && s.mean[0] < 60 ? s : null;
    }, { timeout: 15000, interval: 250 });
    check('image layer drawn', true);
  } catch (e) {
    check('image layer drawn', false, e.message);
  }

  // A's still picture as its avatar: B gets the saved copy once, its page hands back the pixels and
  // A's layer shows them; a newcomer is sent it; choosing another source withdraws it, and B keeps
  // A's layer, which A's video still paints.
  const ORANGE = [230, 140, 20, 255];
  await a.must('set_image_source', { rgbaB64: solid(64, 64, ORANGE), width: 64, height: 64 });
  await a.must('save_avatar_image', { dataUrl: PNG });
  const peerImg = await waitFor('B has A\'s image avatar queued', async () =>
    (await b.must('take_pending_peer_imgs')).find((e) => e[0] === idA));
  check('the image avatar arrives as the saved copy', peerImg[1] === PNG, JSON.stringify(peerImg));
  await b.must('set_peer_image_pixels', { userId: idA, rgbaB64: solid(64, 64, ORANGE), width: 64, height: 64 });
  const pb = await b.openPreview();
  try {
    await waitFor('A\'s layer is orange in B\'s preview', async () => {
      const l = item(await b.state(), `peer:${idA}`);
      const f = pb.frame;
      if (!l || !f) return null;
      const s = regionStats(f, (l.rect.x + l.rect.w * 0.4) * f.w, (l.rect.y + l.rect.h * 0.4) * f.h,
        (l.rect.x + l.rect.w * 0.6) * f.w, (l.rect.y + l.rect.h * 0.6) * f.h);
      return s.mean[0] > 180 && s.mean[1] > 90 && s.mean[1] < 190 && s.mean[2] < 80 ? s : null;
    }, { timeout: 15000, interval: 250 });
    check('the image avatar is A\'s layer on B', true);
  } catch (e) {
    check('the image avatar is A\'s layer on B', false, e.message);
  }
  const newcomer = await room.rawMember(ROOM, 'cafe0001');
  const greeted = await waitFor('the newcomer is sent A\'s image avatar', () =>
    newcomer.messages.find((m) => m.type === 'image-source' && m.from === idA), { timeout: 10000 });
  check('the newcomer gets the image avatar', greeted.img === PNG && !greeted.clear, JSON.stringify(greeted).slice(0, 200));
  await a.must('set_capture_source', { kind: 'none' });
  await waitFor('A withdraws the image avatar', () =>
    newcomer.messages.find((m) => m.type === 'image-source' && m.from === idA && m.clear === true), { timeout: 10000 });
  await sleep(1500);
  check('B keeps A\'s layer after the withdrawal', !!item(await b.state(), `peer:${idA}`));
  check('nothing more queued for A', !(await b.must('take_pending_peer_imgs')).some((e) => e[0] === idA));
  newcomer.ws.close();

  // The host puts the layers in an order of its own, which names only the layers the room had.
  await host.must('move_layer', { idx: 0, delta: 1 });
  await sleep(1000);  // the order reaches the other program

  // A room item on both canvases, at its natural size in the middle.
  const name = `item:${idA}:0`;
  await a.must('set_my_room_item', { slot: 0, dataUrl: GIF });
  await decodeQueued(a, [[255, 0, 0, 255], [0, 255, 0, 255]]);
  await waitFor('B has A\'s item queued', async () => (await decodeQueued(b, [[255, 0, 0, 255], [0, 255, 0, 255]])).length > 0);
  for (const p of [a, b]) {
    const l = await waitFor(`${p.name}: layer ${name}`, async () => item(await p.state(), name));
    const ok = Math.abs(l.rect.x - 0.45) < 1e-4 && Math.abs(l.rect.y - 0.4556) < 1e-3 && Math.abs(l.rect.w - 0.1) < 1e-4
      && Math.abs(l.rect.h - 0.0889) < 1e-3;
    check(`${p.name}: the item at its natural size, centred`, ok, JSON.stringify(l.rect));
    const s = await p.state();
    const listed = s.room_items.find((i) => i.name === name);
    check(`${p.name}: two frames listed`, listed?.frames === 2, JSON.stringify(s.room_items));
    check(`${p.name}: the new item on top of the stack`, s.layers.at(-1)?.name === name, s.layers.map((l) => l.name).join());
    // Seen on the stage: the middle of the item turns red and green in turn.
    const preview = await p.openPreview();
    const seen = new Set();
    await waitFor(`${p.name}: the item's two frames on the stage`, async () => {
      const f = preview.frame;
      if (!f) return null;
      const cx = (l.rect.x + l.rect.w / 2) * f.w, cy = (l.rect.y + l.rect.h / 2) * f.h;
      const [r, g] = regionStats(f, cx - 3, cy - 3, cx + 3, cy + 3).mean;
      if (r > 200 && g < 60) seen.add('red');
      if (g > 200 && r < 60) seen.add('green');
      return seen.size === 2 || null;
    }, { timeout: 10000, interval: 30 }).catch(() => {});
    check(`${p.name}: the item animates on the stage`, seen.size === 2, [...seen].join());
  }
  await waitFor('the item animates on B', async () => {
    const seen = new Set();
    for (let i = 0; i < 10; i++) {
      seen.add((await b.state()).room_items.find((x) => x.name === name)?.idx);
      if (seen.size > 1) return true;
    }
    return false;
  }, { timeout: 10000, interval: 50 });
  check('the item animates', true);
  await a.must('clear_my_room_item', { slot: 0 });
  for (const p of [a, b]) {
    await waitFor(`${p.name}: ${name} cleared`, async () => {
      const s = await p.state();
      return !item(s, name) && !s.room_items.some((x) => x.name === name);
    }, { timeout: 10000 });
  }
  check('a clear removes the item everywhere', true);

  // The owner leaving takes its item off B, and the session's end off A.
  await a.must('set_my_room_item', { slot: 0, dataUrl: GIF });
  await decodeQueued(a, [[255, 0, 0, 255], [0, 255, 0, 255]]);
  await waitFor('B shows the item again', async () => {
    await decodeQueued(b, [[255, 0, 0, 255], [0, 255, 0, 255]]);
    return item(await b.state(), name);
  });
  await a.must('leave_room');
  await waitFor('B: the item went with its owner', async () => !item(await b.state(), name), { timeout: 20000 });
  await waitFor('A: no item after the session', async () => {
    const s = await a.state();
    return !item(s, name) && s.room_items.length === 0;
  }, { timeout: 20000 });
  check('items go with their owner and the session', true);
  const outside = await a.invoke('set_my_room_item', { slot: 0, dataUrl: GIF });
  check('no item outside a room', outside.err === 'not-in-room', JSON.stringify(outside));

  // Bad pictures from a peer: refused or collapsed, and the program's memory stays put.
  const rss = () => Number(/VmRSS:\s+(\d+)/.exec(readFileSync(`/proc/${b.proc.child.pid}/status`, 'utf8'))[1]) * 1024;
  const before = rss();
  const raw = await room.rawMember(ROOM, 'beefcafe');
  raw.send({ type: 'charbadge', show: true, size: 30, offX: 0, offY: 0, border: 1, img: 'data:image/svg+xml;base64,PHN2Zz4=' });
  raw.send({ type: 'image-source', img: `data:image/png;base64,${'A'.repeat(700001 - 22)}` });
  const filler = 'A'.repeat(20000);
  for (let i = 0; i < 1000; i++) {
    raw.send({ type: 'charbadge', show: true, size: 30, offX: 0, offY: 0, border: 1, img: `data:image/png;base64,${filler}${i % 2 ? 'AAAA' : ''}` });
  }
  raw.send({ type: 'charbadge', show: true, size: 30, offX: 0, offY: 0, border: 1, img: PNG });
  // Taken while the flood still arrives, each take holds at most one of its pictures.
  let most = 0;
  await waitFor('B took the last badge of the flood', async () => {
    const q = (await b.must('take_pending_badge_imgs')).filter((e) => e[0] === 'beefcafe');
    most = Math.max(most, q.length);
    return q.length > 0 && q[q.length - 1][1] === PNG;
  }, { timeout: 30000, interval: 100 });
  check('one badge per peer waits, the newest', most === 1, `${most} at once`);
  check('no image avatar from a picture past the bound', !(await b.must('take_pending_peer_imgs')).some((e) => e[0] === 'beefcafe'));
  const mismatch = await b.invoke('set_peer_image_pixels', { userId: 'beefcafe', rgbaB64: solid(2, 2, [0, 0, 0, 0]), width: 3, height: 2 });
  check('a pixel buffer of the wrong length is refused', mismatch.err === '画像アバターのサイズが width×height×4 と一致しません', JSON.stringify(mismatch));
  const grown = rss() - before;
  check('B stays up within 50 MB', !b.proc.exited && grown < 50 * 1024 * 1024, `${Math.round(grown / 1048576)} MB`);

  // Badge and avatar copy survive a restart, in compact files.
  await a.must('save_avatar_image', { dataUrl: PNG });
  await a.proc.stop();
  const badgeFile = readFileSync(join(a.dataDir, 'Mirun', 'charbadge.json'), 'utf8');
  check('charbadge.json is compact', badgeFile === `{"show":true,"size":30.0,"off_x":0.0,"off_y":0.0,"border":2.0,"img":"${PNG}"}`, badgeFile);
  a = await room.startProgram('alice', {}, { restartOf: a });
  const badge = await a.must('get_char_badge');
  check('the badge after a restart', badge.img === PNG && badge.border === 2 && badge.show === true, JSON.stringify(badge));
  check('the avatar copy after a restart', (await a.must('load_avatar_image')) === PNG);
}, { deadlineMs: 170000 });
