// The page's second job: every picture the program receives or is given arrives here as a data
// URL, is decoded by the browser's own image decoder and goes back as straight-alpha RGBA pixels,
// so the program parses no image format. Also the own room item and the character badge picture.

// Pictures come from other participants: only these raster types reach the decoder, and never as
// markup.
const PICTURE_URL = /^data:image\/(png|jpeg|gif|webp);base64,[A-Za-z0-9+/]*={0,2}$/;
const ITEM_FILE_TYPES = ['image/png', 'image/gif', 'image/webp'];
const ITEM_FILE_MAX = 524288;
const ITEM_SIDE_MAX = 1024;
const ITEM_STILL_SIDE = 512;
const ITEM_SHOWN_SIDE = 256;
const BADGE_SIDE = 256;
const PICTURE_SIDE_MAX = 2048;

async function decodePicture(url) {
  if (typeof url !== 'string' || !PICTURE_URL.test(url)) throw new Error('not a picture');
  const img = new Image();
  img.src = url;
  await img.decode();
  if (!img.naturalWidth || !img.naturalHeight) throw new Error('empty picture');
  return img;
}

function canvas2d(w, h) {
  const c = typeof OffscreenCanvas !== 'undefined' ? new OffscreenCanvas(w, h) : Object.assign(document.createElement('canvas'), { width: w, height: h });
  return { c, ctx: c.getContext('2d', { willReadFrequently: true }) };
}

// A picture drawn at w x h, read back as RGBA.
function drawPixels(src, w, h) {
  const { ctx } = canvas2d(w, h);
  ctx.drawImage(src, 0, 0, w, h);
  return { data: ctx.getImageData(0, 0, w, h).data, w, h };
}

// A picture scaled to cover w x h, centred.
function coverPixels(img, w, h) {
  const { ctx } = canvas2d(w, h);
  const s = Math.max(w / img.naturalWidth, h / img.naturalHeight);
  const dw = img.naturalWidth * s;
  const dh = img.naturalHeight * s;
  ctx.drawImage(img, (w - dw) / 2, (h - dh) / 2, dw, dh);
  return { data: ctx.getImageData(0, 0, w, h).data, w, h };
}

const pixelArgs = (p) => ({ rgbaB64: bytesToBase64(new Uint8Array(p.data.buffer, p.data.byteOffset, p.data.byteLength)), width: p.w, height: p.h });

// The badge: the picture covering a circle of 256 px, with a white ring of the border's width.
function bakeBadge(img, border) {
  const { ctx } = canvas2d(BADGE_SIDE, BADGE_SIDE);
  const r = BADGE_SIDE / 2;
  ctx.save();
  ctx.beginPath();
  ctx.arc(r, r, r, 0, Math.PI * 2);
  ctx.clip();
  const s = Math.max(BADGE_SIDE / img.naturalWidth, BADGE_SIDE / img.naturalHeight);
  const dw = img.naturalWidth * s;
  const dh = img.naturalHeight * s;
  ctx.drawImage(img, (BADGE_SIDE - dw) / 2, (BADGE_SIDE - dh) / 2, dw, dh);
  ctx.restore();
  const line = (border * BADGE_SIDE) / 128;
  if (border > 0) {
    ctx.beginPath();
    ctx.arc(r, r, r - line / 2, 0, Math.PI * 2);
    ctx.lineWidth = line;
    ctx.strokeStyle = '#ffffff';
    ctx.stroke();
  }
  return { data: ctx.getImageData(0, 0, BADGE_SIDE, BADGE_SIDE).data, w: BADGE_SIDE, h: BADGE_SIDE };
}

// ---- decoding loops: one entry's failure is logged and the loop goes on with the next ----

async function eachTaken(what, command, fn) {
  let list;
  try { list = await invoke(command); } catch (err) { console.warn(command, err); return; }
  if (!Array.isArray(list)) return;
  for (const entry of list) {
    try { await fn(entry); } catch (err) { console.warn(what, err); }
  }
}

async function badgeRound() {
  await eachTaken('badge image', 'take_pending_badge_imgs', async ([userId, url, border]) => {
    const img = await decodePicture(url);
    await invoke('set_char_badge_pixels', { userId, ...pixelArgs(bakeBadge(img, Number(border) || 0)) });
  });
}

async function peerImageRound() {
  await eachTaken('peer image', 'take_pending_peer_imgs', async ([userId, url]) => {
    const img = await decodePicture(url);
    const { w, h } = fitLongSide(img.naturalWidth, img.naturalHeight, PICTURE_SIDE_MAX);
    await invoke('set_peer_image_pixels', { userId, ...pixelArgs(drawPixels(img, w, h)) });
  });
}

function dataUrlBytes(url) {
  const comma = url.indexOf(',');
  const bin = atob(url.slice(comma + 1));
  const bytes = new Uint8Array(bin.length);
  for (let i = 0; i < bin.length; i++) bytes[i] = bin.charCodeAt(i);
  return { bytes, type: url.slice(5, url.indexOf(';')) };
}

// Drop points of own items whose frames are on their way: name -> {x, y} in canvas fractions.
const itemDropAt = new Map();

async function roomItemRound() {
  await eachTaken('room item', 'take_pending_room_items', async ([name, url]) => {
    if (!PICTURE_URL.test(url)) throw new Error('not a picture');
    const { bytes, type } = dataUrlBytes(url);
    const frames = await itemFrames(bytes, type, ITEM_SHOWN_SIDE);
    for (let i = 0; i < frames.length; i++) {
      const f = frames[i];
      await invoke('put_room_item_frame', { name, index: i, total: frames.length, durMs: f.durMs, ...pixelArgs(f) });
    }
    const drop = itemDropAt.get(name);
    if (drop) {
      itemDropAt.delete(name);
      await placeItemAt(name, drop, frames[0]);
    }
  });
}

async function placeItemAt(name, at, frame) {
  const s = await invoke('get_state');
  const idx = (s.layers || []).findIndex((l) => l.name === name);
  if (idx < 0) return;
  const w = Math.min(1, frame.w / (s.canvas_w || canvasW));
  const h = Math.min(1, frame.h / (s.canvas_h || canvasH));
  const x = Math.max(0, Math.min(1 - w, at.x - w / 2));
  const y = Math.max(0, Math.min(1 - h, at.y - h / 2));
  await invokeInOrder('set_layer_rect', { idx, x, y, w, h });
}

async function roomBgRound() {
  let pending;
  try { pending = await invoke('take_pending_room_bg'); } catch (err) { console.warn('take_pending_room_bg', err); return; }
  if (!Array.isArray(pending)) return;
  try {
    const [owner, url] = pending;
    const s = await invoke('get_state');
    const img = await decodePicture(url);
    await invoke('set_room_bg_pixels', { owner, ...pixelArgs(coverPixels(img, s.canvas_w || canvasW, s.canvas_h || canvasH)) });
  } catch (err) {
    console.warn('room background', err);
  }
}

// Each loop waits for its round to end before the next period starts, so rounds never overlap.
const pictureLoops = {};
function startPictureLoop(name, ms, round) {
  const tick = async () => {
    if (joinedRoom) {
      try { await round(); } catch (err) { console.warn(name, err); }
    }
    pictureLoops[name] = setTimeout(tick, ms);
  };
  pictureLoops[name] = setTimeout(tick, ms);
}
startPictureLoop('badge images', 1500, badgeRound);
startPictureLoop('peer images', 500, peerImageRound);
startPictureLoop('room items', 500, roomItemRound);
startPictureLoop('room background', 1000, roomBgRound);

let itemRoundNow = null;
function runRoomItemRoundNow() {
  itemRoundNow ??= roomItemRound().finally(() => { itemRoundNow = null; });
  return itemRoundNow;
}

// ---- the own room item ----

function freeItemSlot() {
  const limit = Number(CAPS.room_item_limit) || 0;
  if (limit <= 0) return null;
  if (!myUserId) { showToast(t('roomitem.need_room')); return null; }
  const used = new Set(layers.map((l) => l.name).filter((n) => n.startsWith(`item:${myUserId}:`)).map((n) => n.slice(-1)));
  for (let slot = 0; slot < limit; slot++) if (!used.has(String(slot))) return slot;
  showToast(tf('roomitem.full', { n: limit }));
  return null;
}

function readFileBytes(file) {
  return file.arrayBuffer().then((b) => new Uint8Array(b));
}

async function frameCountOf(bytes, type) {
  if (typeof ImageDecoder === 'undefined' || !(await ImageDecoder.isTypeSupported(type))) return 1;
  const d = new ImageDecoder({ data: bytes, type });
  try {
    await d.tracks.ready;
    await d.completed;
    return d.tracks.selectedTrack.frameCount;
  } finally {
    d.close();
  }
}

// A file as the data URL of a room item, or {reason}.
async function prepareRoomItem(file) {
  if (!file || !String(file.type).startsWith('image/')) return { reason: 'type' };
  const bytes = await readFileBytes(file);
  const type = file.type;
  const url = `data:${type};base64,${bytesToBase64(bytes)}`;
  let img;
  try { img = await decodePicture(url); } catch (_) { return { reason: 'decode' }; }
  const long = Math.max(img.naturalWidth, img.naturalHeight);
  const accepted = ITEM_FILE_TYPES.includes(type);
  if (accepted && bytes.length <= ITEM_FILE_MAX && long <= ITEM_SIDE_MAX) return { dataUrl: url };
  let frames = 1;
  try { frames = await frameCountOf(bytes, type); } catch (_) { frames = 1; }
  if (frames > 1) {
    if (typeof ImageDecoder === 'undefined' || typeof Worker === 'undefined') {
      return { reason: !accepted ? 'type' : bytes.length > ITEM_FILE_MAX ? 'size' : 'side' };
    }
    return shrinkRoomItem(bytes, type);
  }
  const { w, h } = fitLongSide(img.naturalWidth, img.naturalHeight, ITEM_STILL_SIDE);
  const { c, ctx } = canvas2d(w, h);
  ctx.drawImage(img, 0, 0, w, h);
  const still = await canvasDataUrl(c, 'image/webp', 0.9);
  return still.length > ITEM_URL_MAX ? { reason: 'size' } : { dataUrl: still };
}

// A canvas as a data URL of the type, PNG where the browser refuses the type.
async function canvasDataUrl(c, type, quality) {
  if (c.toDataURL) return c.toDataURL(type, quality);
  let blob = await c.convertToBlob({ type, quality });
  if (blob.type !== type) blob = await c.convertToBlob({ type: 'image/png' });
  return `data:${blob.type};base64,${bytesToBase64(new Uint8Array(await blob.arrayBuffer()))}`;
}

async function addRoomItem(file, dropAt = null) {
  const slot = freeItemSlot();
  if (slot === null) return;
  let prepared;
  try { prepared = await prepareRoomItem(file); } catch (err) { console.warn('room item', err); prepared = { reason: 'decode' }; }
  if (!prepared.dataUrl) { showToast(t(`roomitem.fail_${prepared.reason}`)); return; }
  try {
    await invoke('set_my_room_item', { slot, dataUrl: prepared.dataUrl });
  } catch (err) {
    showToast(err === 'not-in-room' ? t('roomitem.need_room') : `${t('roomitem.fail_url')}: ${err}`);
    return;
  }
  if (dropAt) itemDropAt.set(`item:${myUserId}:${slot}`, dropAt);
  runRoomItemRoundNow();
}

// ---- the character badge picture ----

async function setBadgePicture(file) {
  try {
    const img = await decodePicture(`data:${file.type};base64,${bytesToBase64(await readFileBytes(file))}`);
    const { w, h } = fitLongSide(img.naturalWidth, img.naturalHeight, BADGE_SIDE);
    const { c, ctx } = canvas2d(w, h);
    ctx.drawImage(img, 0, 0, w, h);
    const b = await invoke('get_char_badge');
    await invoke('set_char_badge', {
      show: true, size: b.size, offX: b.off_x, offY: b.off_y, border: b.border, img: await canvasDataUrl(c, 'image/png'),
    });
    $('badgeShow').checked = true;
    showToast(t('charbadge.set_ok'));
  } catch (err) {
    console.warn('badge picture', err);
    // The program's refusal says why (a badge it could not save still holds); the page's own failures do not.
    showToast(typeof err === 'string' ? err : t('charbadge.update_failed'));
  }
}

let badgeTimer = null;
function sendBadgeSettings() {
  clearTimeout(badgeTimer);
  badgeTimer = setTimeout(async () => {
    try {
      const b = await invoke('get_char_badge');
      await invoke('set_char_badge', {
        show: $('badgeShow').checked, size: Number($('badgeSize').value), offX: b.off_x, offY: b.off_y, border: b.border, img: null,
      });
    } catch (err) {
      console.warn('badge settings', err);
      showToast(typeof err === 'string' ? err : t('charbadge.update_failed'));
    }
  }, 250);
}

async function syncBadgeControls() {
  try {
    const b = await invoke('get_char_badge');
    $('badgeShow').checked = !!b.show;
    $('badgeSize').value = String(b.size);
  } catch (err) {
    console.warn('get_char_badge', err);
  }
}

async function clipboardPicture() {
  try {
    for (const item of await navigator.clipboard.read()) {
      const type = item.types.find((ty) => ty.startsWith('image/'));
      if (type) return new File([await item.getType(type)], 'clipboard', { type });
    }
  } catch (err) {
    console.warn('clipboard', err);
  }
  return null;
}

function wirePictures() {
  if (!$('badgeFile')) return;
  $('badgeFile').addEventListener('change', (ev) => {
    const f = ev.target.files[0];
    ev.target.value = '';
    if (f) setBadgePicture(f);
  });
  $('badgePaste').addEventListener('click', async () => {
    const f = await clipboardPicture();
    if (f) setBadgePicture(f);
    else showToast(t('charbadge.paste_fail'));
  });
  $('badgeShow').addEventListener('change', sendBadgeSettings);
  $('badgeSize').addEventListener('input', sendBadgeSettings);
  $('itemFile').addEventListener('change', (ev) => {
    const f = ev.target.files[0];
    ev.target.value = '';
    if (f) addRoomItem(f);
  });
  $('itemRemove').addEventListener('click', () => {
    if (myUserId) sendDirect('clear_my_room_item', { slot: 0 });
  });
  const stage = $('stage');
  stage.addEventListener('dragover', (ev) => ev.preventDefault());
  stage.addEventListener('drop', (ev) => {
    ev.preventDefault();
    const f = ev.dataTransfer?.files?.[0];
    if (!f) return;
    const r = stage.getBoundingClientRect();
    addRoomItem(f, { x: (ev.clientX - r.left) / r.width, y: (ev.clientY - r.top) / r.height });
  });
  syncBadgeControls();
}
wirePictures();
