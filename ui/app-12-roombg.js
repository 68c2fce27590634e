// The room background menu behind the header's button: the candidates of the room with the host's
// choice, the own offer (a cropped picture or a short video), the remembered background, the
// preferences and the receive policy, and the prompt that asks before a chosen background shows.

const ROOMBG_CROP_BOX = [480, 360];
const ROOMBG_ZOOM_MIN = 20;
const ROOMBG_SOURCE_SIDE = 1600;
const ROOMBG_SOURCE_MAX = 1200000;
const ROOMBG_SOURCE_QUALITIES = [0.85, 0.75, 0.65];
const ROOMBG_IMG_MAX = 700000;
const ROOMBG_IMG_QUALITIES = [0.9, 0.85, 0.75, 0.65, 0.55, 0.45];
const ROOMBG_MIN_W = 320;
const ROOMBG_MIN_H = 180;
const ROOMBG_VIDEO_BYTES = 8000000;
const ROOMBG_VIDEO_WAIT_MS = 5000;
const ROOMBG_VIDEO_SECONDS = 30;
const ROOMBG_VIDEO_SIZE = [1920, 1080];
const ROOMBG_THUMB = [160, 90];

let roomBgVersionShown = null;
let roomBgChosen = null;     // the candidate the host has picked in the list, applied by the apply button
let roomBgRows = [];
let roomBgBusy = false;
const roomBgThumbs = new Map(); // uid -> {url, img}

const rbg = (id) => document.getElementById(id);

// ---- encoding ----

// The canvas as JPEG at the first quality that fits, or null.
async function jpegWithin(c, qualities, max) {
  for (const q of qualities) {
    const url = await canvasDataUrl(c, 'image/jpeg', q);
    if (url.length <= max) return url;
  }
  return null;
}

// The full picture, kept on this computer for a later re-crop, or null when it never fits.
async function keptSourcePicture(img) {
  const { w, h } = fitLongSide(img.naturalWidth, img.naturalHeight, ROOMBG_SOURCE_SIDE);
  const { c, ctx } = canvas2d(w, h);
  ctx.drawImage(img, 0, 0, w, h);
  return jpegWithin(c, ROOMBG_SOURCE_QUALITIES, ROOMBG_SOURCE_MAX);
}

// The size a background is sent at: the canvas width at most, never below 320 x 180.
function roomBgOutSize(cropW) {
  const w = Math.max(ROOMBG_MIN_W, Math.min(canvasW, Math.round(cropW)));
  return { w, h: Math.max(ROOMBG_MIN_H, Math.round((w * canvasH) / canvasW)) };
}

// A region [sx, sy, sw, sh] of a picture or video frame as the JPEG that is offered, or null.
async function croppedPicture(src, sx, sy, sw, sh) {
  const { w, h } = roomBgOutSize(sw);
  const { c, ctx } = canvas2d(w, h);
  ctx.drawImage(src, sx, sy, sw, sh, 0, 0, w, h);
  return jpegWithin(c, ROOMBG_IMG_QUALITIES, ROOMBG_IMG_MAX);
}

// ---- the crop dialog ----

// The largest frame of the canvas's aspect inside a picture of iw x ih.
function largestFrame(iw, ih) {
  const aspect = canvasW / canvasH;
  return iw / ih > aspect ? { w: ih * aspect, h: ih } : { w: iw, h: iw / aspect };
}

// A frame of zoom percent of the largest, centred at (cx, cy) and kept inside the picture.
function placeFrame(iw, ih, zoom, cx, cy) {
  const big = largestFrame(iw, ih);
  const w = (big.w * zoom) / 100;
  const h = (big.h * zoom) / 100;
  return {
    x: Math.max(0, Math.min(iw - w, cx - w / 2)),
    y: Math.max(0, Math.min(ih - h, cy - h / 2)),
    w, h,
  };
}

// Shows the crop dialog on a decoded picture; answers [x, y, w, h] as fractions of the picture, or
// null on cancel. `previous` (fractions) is where a re-crop starts.
function openCropDialog(img, previous = null) {
  const iw = img.naturalWidth;
  const ih = img.naturalHeight;
  const fit = Math.min(ROOMBG_CROP_BOX[0] / iw, ROOMBG_CROP_BOX[1] / ih);
  const cv = rbg('roomBgCropCanvas');
  cv.width = Math.max(1, Math.round(iw * fit));
  cv.height = Math.max(1, Math.round(ih * fit));
  const ctx = cv.getContext('2d');
  const zoomEl = rbg('roomBgZoom');
  let zoom = 100;
  let frame = placeFrame(iw, ih, 100, iw / 2, ih / 2);
  if (Array.isArray(previous) && previous.length === 4 && previous.every(Number.isFinite)) {
    const big = largestFrame(iw, ih);
    zoom = Math.max(ROOMBG_ZOOM_MIN, Math.min(100, ((previous[2] * iw) / big.w) * 100));
    frame = placeFrame(iw, ih, zoom, (previous[0] + previous[2] / 2) * iw, (previous[1] + previous[3] / 2) * ih);
  }
  zoomEl.value = String(Math.round(zoom));

  const draw = () => {
    ctx.clearRect(0, 0, cv.width, cv.height);
    ctx.drawImage(img, 0, 0, cv.width, cv.height);
    const fx = frame.x * fit, fy = frame.y * fit, fw = frame.w * fit, fh = frame.h * fit;
    ctx.fillStyle = 'rgba(0, 0, 0, 0.6)';
    ctx.fillRect(0, 0, cv.width, fy);
    ctx.fillRect(0, fy + fh, cv.width, cv.height - fy - fh);
    ctx.fillRect(0, fy, fx, fh);
    ctx.fillRect(fx + fw, fy, cv.width - fx - fw, fh);
    ctx.strokeStyle = '#ffffff';
    ctx.lineWidth = 2;
    ctx.strokeRect(fx + 1, fy + 1, Math.max(0, fw - 2), Math.max(0, fh - 2));
  };
  draw();

  return new Promise((resolve) => {
    let grab = null;
    const onDown = (ev) => {
      grab = { px: ev.clientX, py: ev.clientY, x: frame.x, y: frame.y };
      cv.setPointerCapture?.(ev.pointerId);
      ev.preventDefault();
    };
    const onMove = (ev) => {
      if (!grab) return;
      const r = cv.getBoundingClientRect();
      const scale = iw / (r.width || cv.width);
      const cx = grab.x + (ev.clientX - grab.px) * scale + frame.w / 2;
      const cy = grab.y + (ev.clientY - grab.py) * scale + frame.h / 2;
      frame = placeFrame(iw, ih, zoom, cx, cy);
      draw();
    };
    const onUp = () => { grab = null; };
    const onZoom = () => {
      zoom = Math.max(ROOMBG_ZOOM_MIN, Math.min(100, Number(zoomEl.value) || 100));
      frame = placeFrame(iw, ih, zoom, frame.x + frame.w / 2, frame.y + frame.h / 2);
      draw();
    };
    const onReset = () => {
      zoom = 100;
      zoomEl.value = '100';
      frame = placeFrame(iw, ih, 100, iw / 2, ih / 2);
      draw();
    };
    const onOk = () => finish([frame.x / iw, frame.y / ih, frame.w / iw, frame.h / ih]);
    const onCancel = () => finish(null);
    const wires = [
      [cv, 'pointerdown', onDown], [cv, 'pointermove', onMove], [cv, 'pointerup', onUp], [cv, 'pointercancel', onUp],
      [zoomEl, 'input', onZoom], [rbg('roomBgCropReset'), 'click', onReset], [rbg('roomBgCropOk'), 'click', onOk],
      [rbg('roomBgCropCancel'), 'click', onCancel],
    ];
    function finish(result) {
      for (const [el, type, fn] of wires) el.removeEventListener(type, fn);
      rbg('roomBgCrop').hidden = true;
      resolve(result);
    }
    for (const [el, type, fn] of wires) el.addEventListener(type, fn);
    rbg('roomBgCrop').hidden = false;
  });
}

// ---- offering ----

async function offerCroppedPicture(img, crop, source) {
  const [x, y, w, h] = crop;
  const url = await croppedPicture(img, x * img.naturalWidth, y * img.naturalHeight, w * img.naturalWidth, h * img.naturalHeight);
  if (!url) { showToast(t('roombg.too_large')); return false; }
  try {
    await invoke('set_my_room_bg', { img: url, source, crop });
  } catch (err) {
    showToast(String(err));
    return false;
  }
  showToast(t('roombg.toast_offered'));
  return true;
}

// Runs one offer at a time, so a second click can't interleave with a crop dialog or an upload.
async function roomBgExclusive(fn) {
  if (roomBgBusy) return;
  roomBgBusy = true;
  try {
    await fn();
  } catch (err) {
    console.warn('room background', err);
  } finally {
    roomBgBusy = false;
    if (!rbg('roomBgPicker').hidden) renderRoomBgPicker(true);
  }
}

async function offerPictureFile(file) {
  let img;
  try {
    img = await decodePicture(`data:${file.type};base64,${bytesToBase64(await readFileBytes(file))}`);
  } catch (_) {
    showToast(t('roomitem.fail_decode'));
    return;
  }
  const crop = await openCropDialog(img);
  if (!crop) return;
  await offerCroppedPicture(img, crop, await keptSourcePicture(img));
}

// A video loaded muted until its first frame is there; answers the element or a refusal key.
function loadVideoFrame(file) {
  return new Promise((resolve) => {
    const v = document.createElement('video');
    v.muted = true;
    v.preload = 'auto';
    v.playsInline = true;
    const url = URL.createObjectURL(file);
    let done = false;
    const end = (result) => {
      if (done) return;
      done = true;
      clearTimeout(timer);
      if (typeof result === 'string') {
        v.removeAttribute('src');
        v.load();
        URL.revokeObjectURL(url);
      }
      resolve(result === v ? { video: v, url } : { refusal: result });
    };
    const timer = setTimeout(() => end('roombg.video_unreadable'), ROOMBG_VIDEO_WAIT_MS);
    v.addEventListener('loadeddata', () => end(v), { once: true });
    v.addEventListener('error', () => end('roombg.video_unreadable'), { once: true });
    v.src = url;
  });
}

async function offerVideoFile(file) {
  if (file.size > ROOMBG_VIDEO_BYTES) { showToast(t('roombg.video_too_large')); return; }
  const loaded = await loadVideoFrame(file);
  if (loaded.refusal) { showToast(t(loaded.refusal)); return; }
  const { video, url } = loaded;
  try {
    const d = video.duration;
    if (!(d > 0 && d <= ROOMBG_VIDEO_SECONDS)) { showToast(t('roombg.video_too_long')); return; }
    const vw = video.videoWidth;
    const vh = video.videoHeight;
    if (!vw || !vh) { showToast(t('roombg.video_unreadable')); return; }
    if (vw > ROOMBG_VIDEO_SIZE[0] || vh > ROOMBG_VIDEO_SIZE[1]) { showToast(t('roombg.video_too_big')); return; }
    const f = largestFrame(vw, vh);
    const poster = await croppedPicture(video, (vw - f.w) / 2, (vh - f.h) / 2, f.w, f.h);
    if (!poster) { showToast(t('roombg.too_large')); return; }
    const mp4B64 = bytesToBase64(await readFileBytes(file));
    try {
      await invoke('set_my_room_bg_video', { mp4B64, poster });
    } catch (err) {
      showToast(String(err));
      return;
    }
    showToast(t('roombg.toast_offered'));
  } finally {
    video.removeAttribute('src');
    video.load();
    URL.revokeObjectURL(url);
  }
}

function offerFile(file) {
  if (!file) return;
  // Some systems give an MP4 file no type.
  const video = String(file.type).startsWith('video/') || (!file.type && /\.mp4$/i.test(file.name));
  roomBgExclusive(() => (video ? offerVideoFile(file) : offerPictureFile(file)));
}

function recropRemembered() {
  roomBgExclusive(async () => {
    const r = await invoke('get_remembered_room_bg');
    if (!r || typeof r.source !== 'string') { showToast(t('roombg.no_last')); return; }
    const img = await decodePicture(r.source);
    const crop = await openCropDialog(img, r.crop);
    // The kept picture stays as it is: only the crop changes.
    if (crop) await offerCroppedPicture(img, crop, null);
  });
}

function useRemembered() {
  roomBgExclusive(async () => {
    try {
      await invoke('use_remembered_room_bg');
      showToast(t('roombg.toast_offered'));
    } catch (err) {
      showToast(String(err));
    }
  });
}

function withdrawRoomBg() {
  roomBgExclusive(async () => {
    try {
      await invoke('set_my_room_bg', { img: null, source: null, crop: null });
      showToast(t('roombg.toast_withdrawn'));
    } catch (err) {
      showToast(String(err));
    }
  });
}

async function selectRoomBg(owner) {
  try {
    await invoke('select_room_bg', { owner });
  } catch (err) {
    showToast(String(err));
  }
  renderRoomBgPicker(true);
}

// ---- the picker ----

function roomBgThumb(uid, url, canvas) {
  const known = roomBgThumbs.get(uid);
  const paint = (img) => {
    const ctx = canvas.getContext('2d');
    const s = Math.max(canvas.width / img.naturalWidth, canvas.height / img.naturalHeight);
    const dw = img.naturalWidth * s;
    const dh = img.naturalHeight * s;
    ctx.drawImage(img, (canvas.width - dw) / 2, (canvas.height - dh) / 2, dw, dh);
  };
  if (known && known.url === url) { paint(known.img); return; }
  decodePicture(url).then((img) => {
    roomBgThumbs.set(uid, { url, img });
    paint(img);
  }, logFail('room background thumbnail'));
}

function roomBgTag(key) {
  const tag = document.createElement('span');
  tag.className = 'roombg-tag';
  tag.textContent = t(key);
  return tag;
}

function paintRoomBgList(rb) {
  const list = rbg('roomBgList');
  list.textContent = '';
  const owner = String(rb.owner || '');
  if (roomBgChosen === null || !roomBgRows.some((r) => r[0] === roomBgChosen)) roomBgChosen = owner || null;
  for (const row of roomBgRows) {
    const [uid, name, url, isVideo, unapplied] = row;
    const li = document.createElement('li');
    li.className = 'roombg-row';
    li.dataset.uid = uid;
    li.classList.toggle('current', uid === owner);
    const thumb = document.createElement('canvas');
    thumb.width = ROOMBG_THUMB[0];
    thumb.height = ROOMBG_THUMB[1];
    roomBgThumb(uid, url, thumb);
    const label = document.createElement('span');
    label.className = 'roombg-name';
    label.textContent = uid === myUserId ? t('roomitem.you') : tf('roombg.by', { name: name || uid.slice(0, 8) });
    li.append(thumb, label);
    if (uid === owner) li.append(roomBgTag('roombg.selected'));
    if (isVideo) li.append(roomBgTag('roombg.video_badge'));
    if (unapplied) li.append(roomBgTag('roombg.unapplied'));
    // The choice is kept even before the page learns it hosts; the role decides what it shows.
    li.addEventListener('click', () => {
      roomBgChosen = uid;
      syncRoomBgChoice();
    });
    list.append(li);
  }
  rbg('roomBgEmpty').hidden = roomBgRows.length > 0;
  syncRoomBgChoice();
}

// Marks the chosen row and arms the apply button for the host; called again when the role arrives.
let roomBgChoiceHost = null;
function syncRoomBgChoice() {
  roomBgChoiceHost = isHost;
  for (const el of rbg('roomBgList').children) el.classList.toggle('chosen', isHost && el.dataset.uid === roomBgChosen);
  rbg('roomBgApply').disabled = !isHost || !roomBgChosen;
}

// The host role can arrive after the menu opened (the first seconds after joining).
function followRoomBgRole() {
  if (roomBgChoiceHost !== isHost && !rbg('roomBgPicker').hidden) syncRoomBgChoice();
}

function paintRoomBgVideoNote(v) {
  const note = rbg('roomBgVideoNote');
  const selected = v && v.selected_hash;
  if (selected && v.rx_hash === selected && v.rx_total > 0) {
    note.textContent = `${t('roombg.video_receiving')} ${Math.floor((100 * v.rx_bytes_current) / v.rx_total)}%`;
  } else if (selected && v.playing_hash !== selected) {
    note.textContent = t('roombg.video_fallback');
  } else {
    note.textContent = '';
  }
  note.hidden = note.textContent === '';
}

// Redraws the picker from the program's lists; `full` also reads the remembered background and
// the preferences, which only change through this menu.
let roomBgRender = 0;
async function renderRoomBgPicker(full = false) {
  const gen = ++roomBgRender;
  try {
    const [s, rows, remembered] = await Promise.all([
      invoke('get_state'),
      invoke('get_room_bg_candidates'),
      full ? invoke('get_remembered_room_bg') : Promise.resolve(undefined),
    ]);
    if (gen !== roomBgRender) return;
    const rb = s.room_bg || {};
    roomBgVersionShown = rb.version;
    roomBgRows = Array.isArray(rows) ? rows.filter((r) => Array.isArray(r) && typeof r[0] === 'string' && typeof r[2] === 'string') : [];
    paintRoomBgList(rb);
    paintRoomBgVideoNote(rb.video);
    rbg('roomBgWithdraw').disabled = !rb.offered;
    if (document.activeElement !== rbg('roomBgPolicy')) rbg('roomBgPolicy').value = rb.recv_policy || 'auto';
    if (remembered !== undefined) {
      const r = remembered || {};
      rbg('roomBgUseLast').hidden = typeof r.cropped !== 'string';
      rbg('roomBgRecrop').hidden = typeof r.source !== 'string';
      rbg('roomBgAutoOffer').checked = r.auto_offer === true;
      rbg('roomBgRemember').checked = r.remember !== false;
    }
  } catch (err) {
    console.warn('room background picker', err);
  }
}

function openRoomBgPicker() {
  roomBgChosen = null;
  rbg('roomBgPicker').hidden = false;
  renderRoomBgPicker(true);
}

function closeRoomBgPicker() {
  rbg('roomBgPicker').hidden = true;
  roomBgRender++;
}

// Out of the room: the menu, a crop under way (as if cancelled) and a prompt go with it.
function closeRoomBgDialogs() {
  closeRoomBgPicker();
  if (!rbg('roomBgCrop').hidden) rbg('roomBgCropCancel').click();
  rbg('roomBgConfirm').hidden = true;
  roomBgAsking = '';
}

// ---- the prompt before a chosen background shows ----

let roomBgAsking = '';
let roomBgAskedAt = -1;
// States read before an answer reached the program still show the answered prompt; every change
// after it (the answer itself, a new choice of the host) counts up the version.
let roomBgAnsweredAt = -1;
function syncRoomBgConfirm(rb) {
  let waiting = joinedRoom && rb.recv_policy === 'confirm' ? String(rb.pending_confirm || '') : '';
  if (waiting && Number(rb.version) <= roomBgAnsweredAt) waiting = '';
  if (waiting === roomBgAsking) return;
  roomBgAsking = waiting;
  roomBgAskedAt = Number(rb.version);
  rbg('roomBgConfirm').hidden = waiting === '';
  if (!waiting) return;
  const from = rbg('roomBgConfirmFrom');
  const thumb = rbg('roomBgConfirmThumb');
  from.textContent = '';
  thumb.getContext('2d').clearRect(0, 0, thumb.width, thumb.height);
  invoke('get_room_bg_candidates').then((rows) => {
    const row = (Array.isArray(rows) ? rows : []).find((r) => Array.isArray(r) && r[0] === waiting);
    if (!row || roomBgAsking !== waiting) return;
    from.textContent = tf('roombg.by', { name: row[1] || waiting.slice(0, 8) });
    if (typeof row[2] === 'string') roomBgThumb(waiting, row[2], thumb);
  }, logFail('get_room_bg_candidates'));
}

async function answerRoomBgConfirm(accept) {
  rbg('roomBgConfirm').hidden = true;
  roomBgAnsweredAt = roomBgAskedAt;
  try {
    await invoke('confirm_room_bg', { accept });
  } catch (err) {
    console.warn('confirm_room_bg', err);
  }
  roomBgAsking = '';
  refreshRoom();
}

// Follows every room refresh: the prompt, the picker when something changed, and leaving.
function syncRoomBg(s) {
  const rb = (s && s.room_bg) || {};
  if (!joinedRoom) {
    closeRoomBgPicker();
    rbg('roomBgConfirm').hidden = true;
    roomBgAsking = '';
    return;
  }
  syncRoomBgConfirm(rb);
  if (!rbg('roomBgPicker').hidden && rb.version !== roomBgVersionShown) renderRoomBgPicker();
}

function wireRoomBg() {
  if (!rbg('roomBgBtn')) return;
  rbg('roomBgBtn').addEventListener('click', () => (rbg('roomBgPicker').hidden ? openRoomBgPicker() : closeRoomBgPicker()));
  rbg('roomBgClose').addEventListener('click', closeRoomBgPicker);
  rbg('roomBgApply').addEventListener('click', () => { if (roomBgChosen) selectRoomBg(roomBgChosen); });
  rbg('roomBgNone').addEventListener('click', () => { roomBgChosen = null; selectRoomBg(''); });
  rbg('roomBgFile').addEventListener('change', (ev) => {
    const f = ev.target.files[0];
    ev.target.value = '';
    offerFile(f);
  });
  rbg('roomBgPaste').addEventListener('click', async () => {
    const f = await clipboardPicture();
    if (f) offerFile(f);
    else showToast(t('zediz.toast.no_clipboard_image'));
  });
  rbg('roomBgWithdraw').addEventListener('click', withdrawRoomBg);
  rbg('roomBgUseLast').addEventListener('click', useRemembered);
  rbg('roomBgRecrop').addEventListener('click', recropRemembered);
  rbg('roomBgAutoOffer').addEventListener('change', () =>
    invoke('set_room_bg_prefs', { autoOffer: rbg('roomBgAutoOffer').checked, remember: null }).catch(logFail('set_room_bg_prefs')));
  rbg('roomBgRemember').addEventListener('change', () =>
    invoke('set_room_bg_prefs', { autoOffer: null, remember: rbg('roomBgRemember').checked }).catch(logFail('set_room_bg_prefs')));
  rbg('roomBgPolicy').addEventListener('change', async () => {
    try {
      await invoke('set_room_bg_recv_policy', { policy: rbg('roomBgPolicy').value });
    } catch (err) {
      showToast(String(err));
    }
    renderRoomBgPicker();
  });
  rbg('roomBgConfirmYes').addEventListener('click', () => answerRoomBgConfirm(true));
  rbg('roomBgConfirmNo').addEventListener('click', () => answerRoomBgConfirm(false));

  // The room refresh hands every state to the page through applyState; the menu follows it too.
  const applyBefore = applyState;
  applyState = function (s) {
    applyBefore(s);
    syncRoomBg(s);
  };
  const langBefore = onLangChange;
  onLangChange = () => {
    langBefore();
    if (!rbg('roomBgPicker').hidden) renderRoomBgPicker();
  };
}
wireRoomBg();
