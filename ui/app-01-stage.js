// Page-wide mirrors of the program, the serial command queue, the toast, and the stage: the live
// preview, selection, dragging, resizing, nudging and trimming. Positions are fractions of the
// canvas with the origin at the top left, as in the layer records.

// ---- mirrors, refreshed by polling ----
let layers = [];
let selected = -1;
let modeB = false;
let shareOn = false;
let shareAb = false;
let isHost = false;
let sharerIds = [];
let myUserId = '';
let canvasW = 1280;
let canvasH = 720;
let CAPS = { talk_enabled: false, photo: true, camera_cutout: true, room_item_limit: 1 };
let joinedRoom = '';
let editFrozen = false;
let previewGrid = false;
let lastState = null;

function storeGet(key) {
  try { return localStorage.getItem(key); } catch (_) { return null; }
}
function storeSet(key, value) {
  try {
    if (value === null) localStorage.removeItem(key);
    else localStorage.setItem(key, value);
  } catch (_) {}
}

function logFail(what) {
  return (err) => console.warn(what, err);
}

// A setting the program could not save still holds for this run: the page shows why, and what is in force.
function shownFailure(what) {
  return (err) => {
    logFail(what)(err);
    showToast(String(err));
    refreshRoom();
  };
}
// A queued call whose refusal is shown rather than only logged.
function invokeInOrderShown(command, args) {
  return runInOrder(() => invoke(command, args).catch((err) => showToast(String(err))));
}

// ---- serial queue: a call starts only after every earlier queued call has ended ----
let queueTail = Promise.resolve();
let queued = 0;
function runInOrder(fn) {
  queued++;
  const run = queueTail.then(fn).catch(logFail('queued')).finally(() => { queued--; });
  queueTail = run;
  return run;
}
function invokeInOrder(command, args) {
  return runInOrder(() => invoke(command, args));
}

// ---- toast ----
let toastTimer = null;
function showToast(text, ms = 2200) {
  const box = document.getElementById('toast');
  document.getElementById('toastText').textContent = text;
  document.getElementById('toastClose').hidden = ms !== 0;
  box.hidden = false;
  clearTimeout(toastTimer);
  toastTimer = null;
  if (ms > 0) toastTimer = setTimeout(() => { box.hidden = true; }, ms);
}
function hideToast() {
  clearTimeout(toastTimer);
  document.getElementById('toast').hidden = true;
}

// What the user calls each source; the layer's own name is the program's, never shown.
const SOURCE_KIND_KEYS = {
  monitor: 'zediz.picker.src_monitor', window: 'zediz.picker.src_window', camera: 'zediz.picker.src_camera',
  capture: 'room.capture', spout: 'zediz.picker.src_spout', avatar_image: 'zediz.picker.src_image',
};

function ownName() {
  return $('entryName').value.trim() || t('zediz.peers.you');
}

// A layer as the user knows it: the own sources by the own name and their kind, a participant by
// name, a picture by its number.
function layerLabel(l) {
  if (isOwnAvatarLayer(l)) return `${l.display_name || ownName()} (${t(SOURCE_KIND_KEYS[l.kind] || 'room.capture')})`;
  if (isPeerLayer(l)) return l.display_name || t('room.role_guest');
  if (isImageLayer(l)) return l.display_name || `${t('room.image')} ${layers.filter(isImageLayer).indexOf(l) + 1}`;
  return l.display_name || t('room.capture');
}
function isPeerLayer(l) { return l.name.startsWith('peer:'); }
function isImageLayer(l) { return l.name.startsWith('image:'); }
function isItemLayer(l) { return l.name.startsWith('item:'); }
function isGameLayer(l) { return l.name === 'game screen'; }
function isOwnAvatarLayer(l) { return !isGameLayer(l) && !isPeerLayer(l) && !isImageLayer(l) && !isItemLayer(l); }

// ---- stage constants ----
const HANDLE_HALF = 6;
const HANDLE_GRAB = 8;
const MIN_SIZE = 0.04;
const SNAP_DIST = 0.015;
const SNAP_POINTS = [0, 0.25, 0.5, 0.75, 1];
const TRIM_MAX = 0.45;
const TRIM_GRAB = 12;
const NUDGE_MS = 60;
const HOVER_MS = 80;
const RECONNECT_MS = 1000;
const PREVIEW_MAGIC = 0x4d524e01;
const HANDLE_CURSORS = ['nwse-resize', 'ns-resize', 'nesw-resize', 'ew-resize', 'nwse-resize', 'ns-resize', 'nesw-resize', 'ew-resize'];

let drag = null;       // {kind: 'move'|'resize', handle, idx, px, py, start: rect, rect}
let trim = null;       // {idx, vals: [t, b, l, r], base: {x, y, w, h} as canvas fractions, edge, startVal, p0, minTop}
let nudgeTimer = null;
let nudgeLastSent = 0;

// ---- preview client: at most one connection per page, reconnected while in a room ----
// The socket and the frame check live in a worker, which hands over finished pictures, so the
// page's script thread only draws them. A shared worker of the page's own (a name no other page
// uses) is preferred: an inspector attached to the page sees no copy of every frame. Where a
// worker or ImageBitmap is unavailable (a page opened from a file, a web view that refuses the
// worker's script) the page receives the frames itself.
let previewSocket = null;
let previewPort = 0;
let previewToken = '';
let previewWanted = false;
let previewRetry = null;
let previewWorker = null;
let previewWorkerFailed = false;
let previewWorkerConnected = false;
let previewWorkerRefusals = 0;
// A worker whose sockets are refused again and again before any opened is given up for the next way.
const WORKER_REFUSALS = 3;
let fpsTimer = null;
let framesThisSecond = 0;
let previewFramesDrawn = 0;
let previewCtx = null;

// The program refuses a socket whose path does not start with the token it gave this page.
function previewUrl() { return 'ws://127.0.0.1:' + previewPort + '/' + (previewToken ? previewToken + '/' : ''); }
// What the status bar says is kept, so a language switch says it again.
const statusBar = { preview: 'none', fps: 0, out: null };
function paintStatusBar() {
  document.getElementById('previewStatus').textContent = t(`status.preview_${statusBar.preview}`);
  if (!document.body.classList.contains('stream-mode')) {
    document.getElementById('fpsStatus').textContent = tf('status.fps', { fps: statusBar.fps });
  }
  const out = statusBar.out;
  document.getElementById('outStatus').textContent = out ? tf(out.vcam ? 'status.out_vcam' : 'status.out', out) : '';
}
function setPreviewStatus(state) {
  statusBar.preview = state;
  paintStatusBar();
}

function connectPreview(port, token) {
  previewPort = port;
  previewToken = token || '';
  previewWanted = true;
  if (!startPreviewWorker()) {
    if (!previewSocket && previewRetry === null) openPreviewSocket();
  }
  fpsTimer ??= setInterval(() => {
    statusBar.fps = framesThisSecond;
    paintStatusBar();
    framesThisSecond = 0;
  }, 1000);
}

// In the lobby the program sends no frames; the page lets go of its slot on the preview server.
function closePreview() {
  previewWanted = false;
  if (previewWorker) previewWorker.postMessage({ type: 'close' });
  clearTimeout(previewRetry);
  previewRetry = null;
  const ws = previewSocket;
  previewSocket = null;
  if (ws) ws.close();
  setPreviewStatus('none');
}

// True when the worker has the connection.
function startPreviewWorker() {
  if (previewWorkerFailed) return false;
  if (!previewWorker) {
    if (typeof Worker !== 'function' || typeof createImageBitmap !== 'function') {
      previewWorkerFailed = true;
      return false;
    }
    previewWorker = makePreviewWorker();
    if (!previewWorker) {
      previewWorkerFailed = true;
      return false;
    }
  }
  previewWorker.postMessage({ type: 'open', url: previewUrl() });
  return true;
}

// {postMessage, terminate, shared} over a shared worker's port or a dedicated worker; null when
// neither starts.
function makePreviewWorker(dedicatedOnly = false) {
  let worker = null;
  let channel = null;
  previewWorkerConnected = false;
  previewWorkerRefusals = 0;
  try {
    if (!dedicatedOnly && typeof SharedWorker === 'function') {
      worker = new SharedWorker('preview-worker.js', { name: 'preview-' + Math.random().toString(36).slice(2) + Date.now() });
      channel = worker.port;
    }
  } catch (_) {
    worker = null;
  }
  try {
    if (!worker) channel = worker = new Worker('preview-worker.js');
  } catch (_) {
    return null;
  }
  const handle = {
    postMessage: (m) => channel.postMessage(m),
    terminate: () => (worker.terminate ? worker.terminate() : channel.close()),
    shared: worker !== channel,
  };
  channel.onmessage = onPreviewWorkerMessage;
  worker.onerror = (ev) => {
    // The script could not load or failed: the page takes the connection over.
    ev.preventDefault();
    console.warn('preview worker', ev.message || 'failed');
    handle.terminate();
    if (previewWorker === handle) previewWorker = null;
    previewWorkerFailed = true;
    if (previewWanted && !previewSocket && previewRetry === null) openPreviewSocket();
  };
  if (channel.start) channel.start();
  return handle;
}

function onPreviewWorkerMessage(ev) {
  const m = ev.data;
  if (m.type === 'frame') {
    if (previewWanted) drawPreviewBitmap(m.bitmap);
    else m.bitmap.close();
    previewWorker.postMessage({ type: 'drawn' });
  } else if (m.type === 'status' && previewWanted) {
    if (m.state === 'connected') previewWorkerConnected = true;
    setPreviewStatus(m.state === 'connected' ? 'connected' : 'reconnecting');
    if (m.state === 'refused' && !previewWorkerConnected && ++previewWorkerRefusals >= WORKER_REFUSALS) {
      givePreviewWorkerUp();
    }
  }
}

// A shared worker is followed by a dedicated one, and that by the page's own socket.
function givePreviewWorkerUp() {
  const old = previewWorker;
  previewWorker = null;
  old.postMessage({ type: 'close' });
  old.terminate();
  console.warn('preview worker refused', old.shared ? 'as a shared worker' : 'as a worker');
  if (old.shared) {
    previewWorker = makePreviewWorker(true);
    if (previewWorker) {
      previewWorker.postMessage({ type: 'open', url: previewUrl() });
      return;
    }
  }
  previewWorkerFailed = true;
  if (previewWanted && !previewSocket && previewRetry === null) openPreviewSocket();
}

function openPreviewSocket() {
  previewRetry = null;
  const ws = new WebSocket(previewUrl());
  ws.binaryType = 'arraybuffer';
  previewSocket = ws;
  ws.onopen = () => { setPreviewStatus('connected'); };
  ws.onmessage = (ev) => paintPreview(ev.data);
  ws.onclose = () => {
    if (previewSocket !== ws) return;  // one the page let go of
    previewSocket = null;
    if (!previewWanted) return;
    setPreviewStatus('reconnecting');
    previewRetry = setTimeout(openPreviewSocket, RECONNECT_MS);
  };
}

function sizePreview(w, h) {
  const canvas = document.getElementById('preview');
  if (canvas.width !== w || canvas.height !== h) {
    canvas.width = w;
    canvas.height = h;
    previewCtx = null;
  }
  return canvas;
}

// The picture becomes the canvas's content without a copy. The bitmap is used up by it.
function drawPreviewBitmap(bitmap) {
  const canvas = sizePreview(bitmap.width, bitmap.height);
  previewCtx ??= canvas.getContext('bitmaprenderer');
  previewCtx.transferFromImageBitmap(bitmap);
  framesThisSecond++;
  previewFramesDrawn++;
}

function paintPreview(buf) {
  if (!(buf instanceof ArrayBuffer) || buf.byteLength < 8) return;
  const view = new DataView(buf);
  if (view.getUint32(0, true) !== PREVIEW_MAGIC) return;
  const w = view.getUint16(4, true);
  const h = view.getUint16(6, true);
  if (w === 0 || h === 0 || buf.byteLength < 8 + w * h * 4) return;
  const canvas = sizePreview(w, h);
  previewCtx ??= canvas.getContext('2d');
  previewCtx.putImageData(new ImageData(new Uint8ClampedArray(buf, 8, w * h * 4), w, h), 0, 0);
  framesThisSecond++;
  previewFramesDrawn++;
}

// ---- stage fit: the largest 16:9 rectangle in the stage area ----
let lastViewRect = '';
function fitStage() {
  const area = document.getElementById('stageArea');
  const stage = document.getElementById('stage');
  const aw = area.clientWidth;
  const ah = area.clientHeight;
  if (aw <= 0 || ah <= 0) return;
  let w = aw;
  let h = (aw * 9) / 16;
  if (h > ah) { h = ah; w = (ah * 16) / 9; }
  stage.style.width = Math.floor(w) + 'px';
  stage.style.height = Math.floor(h) + 'px';
  const overlay = document.getElementById('overlay');
  const dpr = window.devicePixelRatio || 1;
  overlay.width = Math.round(Math.floor(w) * dpr);
  overlay.height = Math.round(Math.floor(h) * dpr);
  syncGridBackground();
  drawOverlay();
  sendStreamViewRect();
}

function sendStreamViewRect() {
  if (!joinedRoom) return;
  const r = document.getElementById('stage').getBoundingClientRect();
  const dpr = window.devicePixelRatio || 1;
  const rect = { x: Math.round(r.left * dpr), y: Math.round(r.top * dpr), w: Math.round(r.width * dpr), h: Math.round(r.height * dpr) };
  const key = JSON.stringify(rect);
  if (key === lastViewRect || rect.w === 0) return;
  lastViewRect = key;
  invokeInOrder('set_stream_view_rect', rect);
}

function watchDevicePixelRatio() {
  const mq = matchMedia('(resolution: ' + (window.devicePixelRatio || 1) + 'dppx)');
  mq.addEventListener('change', () => { fitStage(); watchDevicePixelRatio(); }, { once: true });
}

// ---- geometry ----
function stageSize() {
  const r = document.getElementById('overlay').getBoundingClientRect();
  return { left: r.left, top: r.top, w: r.width || 1, h: r.height || 1 };
}
function pointerFrac(ev) {
  const s = stageSize();
  return { x: (ev.clientX - s.left) / s.w, y: (ev.clientY - s.top) / s.h, px: ev.clientX - s.left, py: ev.clientY - s.top };
}

// Between a box placed beside a selection, the selection and the window's edges.
const BESIDE_SELECTION_GAP = 8;

// Places a fixed-position box beside the stage rectangle `r` (canvas fractions), level with its
// top: right of it, or left of it where the right would leave the window (or, when `spareOthers`,
// cover another layer that the left leaves free); always inside.
function placeBesideSelection(box, r, spareOthers = false) {
  const s = stageSize();
  const gap = BESIDE_SELECTION_GAP;
  const w = box.offsetWidth;
  const h = box.offsetHeight;
  const y = Math.max(gap, Math.min(s.top + r.y * s.h, window.innerHeight - gap - h));
  const right = s.left + (r.x + r.w) * s.w + gap;
  const left = s.left + r.x * s.w - gap - w;
  const inside = (x) => x >= gap && x + w <= window.innerWidth - gap;
  const others = spareOthers ? layers.filter((l, i) => i !== selected && l.visible !== false && l.rect) : [];
  const covers = (x) => others.some((l) => {
    const lx = s.left + l.rect.x * s.w, ly = s.top + l.rect.y * s.h;
    return lx < x + w && lx + l.rect.w * s.w > x && ly < y + h && ly + l.rect.h * s.h > y;
  });
  let x = right;
  if (!inside(right) || (covers(right) && inside(left) && !covers(left))) x = left;
  x = Math.max(gap, Math.min(x, window.innerWidth - gap - w));
  box.style.left = `${Math.round(x)}px`;
  box.style.top = `${Math.round(y)}px`;
}

// The rectangle drawn and edited for layer `i`: the one being dragged, else the mirror's.
function shownRect(i) {
  if (drag && drag.idx === i) return drag.rect;
  return layers[i] && layers[i].rect;
}

function handlePoints(r, s) {
  const x0 = r.x * s.w, y0 = r.y * s.h, x1 = (r.x + r.w) * s.w, y1 = (r.y + r.h) * s.h;
  const xm = (x0 + x1) / 2, ym = (y0 + y1) / 2;
  return [[x0, y0], [xm, y0], [x1, y0], [x1, ym], [x1, y1], [xm, y1], [x0, y1], [x0, ym]];
}

function handleAt(px, py) {
  if (selected < 0 || !layers[selected]) return -1;
  const pts = handlePoints(shownRect(selected), stageSize());
  return pts.findIndex(([hx, hy]) => Math.abs(px - hx) <= HANDLE_GRAB && Math.abs(py - hy) <= HANDLE_GRAB);
}

function snapAxis(pos, size) {
  for (const p of SNAP_POINTS) if (Math.abs(pos - p) <= SNAP_DIST) return p;
  for (const p of SNAP_POINTS) if (Math.abs(pos + size - p) <= SNAP_DIST) return p - size;
  if (Math.abs(pos + size / 2 - 0.5) <= SNAP_DIST) return 0.5 - size / 2;
  return pos;
}

function moveRect(start, dx, dy) {
  return { x: snapAxis(start.x + dx, start.w), y: snapAxis(start.y + dy, start.h), w: start.w, h: start.h };
}

// Resizing keeps the starting aspect ratio; each handle anchors the opposite corner or edge.
function resizeRect(start, handle, dx, dy) {
  const ratio = start.h > 0 ? start.w / start.h : 1;
  let w;
  let h;
  if (handle === 1 || handle === 5) {
    h = handle === 1 ? start.h - dy : start.h + dy;
    w = h * ratio;
  } else {
    w = (handle === 0 || handle === 6 || handle === 7) ? start.w - dx : start.w + dx;
    h = w / ratio;
  }
  if (w < MIN_SIZE) { w = MIN_SIZE; h = w / ratio; }
  const right = start.x + start.w;
  const bottom = start.y + start.h;
  const cx = start.x + start.w / 2;
  switch (handle) {
    case 0: return { x: right - w, y: bottom - h, w, h };
    case 1: return { x: cx - w / 2, y: bottom - h, w, h };
    case 2: return { x: start.x, y: bottom - h, w, h };
    case 5: return { x: cx - w / 2, y: start.y, w, h };
    case 6: case 7: return { x: right - w, y: start.y, w, h };
    default: return { x: start.x, y: start.y, w, h };
  }
}

// ---- overlay drawing ----
// ---- preview grid: only on the page, so the canvas that is sent stays clean ----
const GRID_CELL = 100;
const GRID_BANDS = ['#0d1b2a', '#1a2744', '#0f3460', '#16213e', '#1b2838', '#0d1b2a', '#1a2744', '#0f3460'];
const GRID_STREAM_WIDTHS = [720, 1080];

// The bands sit behind the preview, which keeps the canvas's transparency while the grid is on.
function syncGridBackground() {
  const stage = document.getElementById('stage');
  stage.classList.toggle('grid', previewGrid);
  const band = (GRID_CELL * stage.clientHeight) / canvasH;
  stage.style.backgroundImage = previewGrid
    ? `linear-gradient(to bottom, ${GRID_BANDS.map((c, i) => `${c} ${i * band}px ${(i + 1) * band}px`).join(', ')})` : '';
  stage.style.backgroundSize = previewGrid ? `100% ${GRID_BANDS.length * band}px` : '';
}

function drawPreviewGrid(ctx, s) {
  const kx = s.w / canvasW;
  const ky = s.h / canvasH;
  ctx.save();
  ctx.lineWidth = 1;
  ctx.strokeStyle = 'rgba(255, 255, 255, 0.25)';
  ctx.beginPath();
  for (let x = GRID_CELL; x < canvasW; x += GRID_CELL) { ctx.moveTo(x * kx + 0.5, 0); ctx.lineTo(x * kx + 0.5, s.h); }
  for (let y = GRID_CELL; y < canvasH; y += GRID_CELL) { ctx.moveTo(0, y * ky + 0.5); ctx.lineTo(s.w, y * ky + 0.5); }
  ctx.stroke();
  // Where a portrait stream of each width would be cut from the middle of the canvas.
  ctx.strokeStyle = 'rgba(255, 200, 80, 0.8)';
  ctx.setLineDash([6, 4]);
  ctx.beginPath();
  for (const w of GRID_STREAM_WIDTHS) {
    if (w >= canvasW) continue;
    for (const x of [(canvasW - w) / 2, (canvasW + w) / 2]) { ctx.moveTo(x * kx, 0); ctx.lineTo(x * kx, s.h); }
  }
  ctx.stroke();
  ctx.restore();
}

function drawOverlay() {
  syncItemMenu();
  const overlay = document.getElementById('overlay');
  const ctx = overlay.getContext('2d');
  const dpr = window.devicePixelRatio || 1;
  ctx.setTransform(dpr, 0, 0, dpr, 0, 0);
  const s = stageSize();
  ctx.clearRect(0, 0, s.w, s.h);
  if (typeof syncAvatarPopup === 'function') syncAvatarPopup();
  if (previewGrid) drawPreviewGrid(ctx, s);
  if (trim) { drawTrim(ctx, s); return; }
  if (selected < 0 || !layers[selected]) return;
  const r = shownRect(selected);
  ctx.strokeStyle = layers[selected].locked ? '#ff9f43' : '#4fd1ff';
  ctx.lineWidth = 2;
  ctx.strokeRect(r.x * s.w, r.y * s.h, r.w * s.w, r.h * s.h);
  if (layers[selected].locked || editFrozen) return;
  ctx.fillStyle = '#ffffff';
  for (const [hx, hy] of handlePoints(r, s)) {
    ctx.fillRect(hx - HANDLE_HALF, hy - HANDLE_HALF, HANDLE_HALF * 2, HANDLE_HALF * 2);
    ctx.strokeRect(hx - HANDLE_HALF, hy - HANDLE_HALF, HANDLE_HALF * 2, HANDLE_HALF * 2);
  }
}

function updateRectStatus() {
  const el = document.getElementById('rectStatus');
  const r = selected >= 0 ? shownRect(selected) : null;
  el.textContent = r ? `x ${r.x.toFixed(3)} y ${r.y.toFixed(3)} w ${r.w.toFixed(3)} h ${r.h.toFixed(3)}` : '';
}

function selectLayer(i) {
  selected = i >= 0 && i < layers.length ? i : -1;
  drawOverlay();
  updateRectStatus();
  syncSelectedControls();
  syncKickSection();
  renderLayerList();
}

// ---- pointer handling ----
let hoverAt = 0;
let hoverHit = false;
let hoverBusy = false;

async function hitTest(f) {
  try {
    const idx = await invoke('hit_test', { x: f.x, y: f.y });
    return typeof idx === 'number' && idx < layers.length ? idx : -1;
  } catch (err) {
    console.warn('hit_test', err);
    return -1;
  }
}

function canEdit(i) {
  return i >= 0 && layers[i] && !layers[i].locked && !editFrozen;
}

async function onStageDown(ev) {
  if (ev.button !== 0) return;
  const overlay = document.getElementById('overlay');
  const f = pointerFrac(ev);
  // The stream view covers the stage then; a click that still lands here is told why nothing moves.
  if (document.body.classList.contains('stream-mode')) { flashStreamBanner(); return; }
  overlay.setPointerCapture(ev.pointerId);
  if (trim) { trimGrab(f); return; }
  const h = canEdit(selected) ? handleAt(f.px, f.py) : -1;
  if (h >= 0) {
    const start = { ...layers[selected].rect };
    drag = { kind: 'resize', handle: h, idx: selected, px: f.x, py: f.y, start, rect: start, last: f };
    return;
  }
  // The move starts from where the button went down, even though the answer comes later; a
  // release before the answer still selects.
  const pending = { kind: 'move', px: f.x, py: f.y, last: f, released: false };
  drag = pending;
  const idx = await hitTest(f);
  if (drag !== pending && drag !== null) return;  // a newer press took over
  selectLayer(idx);
  if (idx < 0 || !canEdit(idx)) {
    drag = null;
    return;
  }
  pending.idx = idx;
  pending.start = { ...layers[idx].rect };
  pending.rect = pending.start;
  if (pending.released) finishDrag(pending, pending.last);
  else dragTo(pending.last);
}

function dragTo(f) {
  if (!drag || drag.idx === undefined) return;
  const dx = f.x - drag.px;
  const dy = f.y - drag.py;
  drag.rect = drag.kind === 'move' ? moveRect(drag.start, dx, dy) : resizeRect(drag.start, drag.handle, dx, dy);
  drawOverlay();
  updateRectStatus();
}

function onStageMove(ev) {
  const f = pointerFrac(ev);
  if (trim) { trimMove(f); return; }
  if (drag) {
    drag.last = f;
    dragTo(f);
    return;
  }
  const overlay = document.getElementById('overlay');
  const h = canEdit(selected) ? handleAt(f.px, f.py) : -1;
  if (h >= 0) { overlay.style.cursor = HANDLE_CURSORS[h]; return; }
  overlay.style.cursor = hoverHit ? 'move' : 'default';
  const now = performance.now();
  if (hoverBusy || now - hoverAt < HOVER_MS) return;
  hoverAt = now;
  hoverBusy = true;
  hitTest(f).then((idx) => {
    hoverBusy = false;
    hoverHit = idx >= 0;
  });
}

function onStageUp(ev) {
  if (trim) { trim.edge = -1; return; }
  const d = drag;
  if (!d) return;
  drag = null;
  const f = pointerFrac(ev);
  d.last = f;
  // Still waiting for the hit test: the answer finishes the drag.
  if (d.idx === undefined) { d.released = true; return; }
  finishDrag(d, f);
}

function finishDrag(d, f) {
  const dx = f.x - d.px;
  const dy = f.y - d.py;
  let rect = d.kind === 'move' ? moveRect(d.start, dx, dy) : resizeRect(d.start, d.handle, dx, dy);
  if (typeof snapToGuide === 'function') rect = snapToGuide(rect);
  const moved = ['x', 'y', 'w', 'h'].some((k) => rect[k] !== d.start[k]);
  if (moved && layers[d.idx]) {
    layers[d.idx].rect = rect;
    invokeInOrder('set_layer_rect', { idx: d.idx, ...rect });
  }
  drawOverlay();
  updateRectStatus();
}

// ---- nudging with the arrow keys ----
function typingTarget(el) {
  if (!el) return false;
  const tag = el.tagName;
  return tag === 'INPUT' || tag === 'TEXTAREA' || tag === 'SELECT' || el.isContentEditable;
}

function sendNudge() {
  nudgeLastSent = performance.now();
  const l = layers[selected];
  if (l) invokeInOrder('set_layer_rect', { idx: selected, ...l.rect });
}

function onKey(ev) {
  if (ev.key === 'Escape') {
    if (trim) endTrim(false);
    else if (selected >= 0) selectLayer(-1);
    return;
  }
  const dir = { ArrowLeft: [-1, 0], ArrowRight: [1, 0], ArrowUp: [0, -1], ArrowDown: [0, 1] }[ev.key];
  if (!dir || trim || typingTarget(document.activeElement) || !canEdit(selected) || drag) return;
  ev.preventDefault();
  const step = ev.shiftKey ? 10 : 1;
  const l = layers[selected];
  l.rect = { ...l.rect, x: l.rect.x + (dir[0] * step) / canvasW, y: l.rect.y + (dir[1] * step) / canvasH };
  drawOverlay();
  updateRectStatus();
  if (performance.now() - nudgeLastSent >= NUDGE_MS) sendNudge();
  clearTimeout(nudgeTimer);
  nudgeTimer = setTimeout(() => { nudgeTimer = null; sendNudge(); }, NUDGE_MS);
}

// ---- trim mode ----
// Kept in canvas fractions: the stage may change size while trimming (the trim bar itself takes
// room), and the edges follow it.
function trimBase(l) {
  const r = l.rect;
  if (l.mask !== 'none' || !(l.src_w > 0 && l.src_h > 0)) return { ...r };
  const scale = Math.min((r.w * canvasW) / l.src_w, (r.h * canvasH) / l.src_h);
  const w = (l.src_w * scale) / canvasW;
  const h = (l.src_h * scale) / canvasH;
  return { x: r.x + (r.w - w) / 2, y: r.y + (r.h - h) / 2, w, h };
}

function trimBasePx() {
  const s = stageSize();
  const b = trim.base;
  return { x: b.x * s.w, y: b.y * s.h, w: b.w * s.w, h: b.h * s.h };
}

function startTrim() {
  if (!canEdit(selected) || trim) return;
  const l = layers[selected];
  const minTop = Math.min(l.base_trim_top || 0, TRIM_MAX);
  const vals = (l.trim || [0, 0, 0, 0]).slice(0, 4);
  vals[0] = Math.max(vals[0], minTop);
  trim = { idx: selected, vals, base: trimBase(l), edge: -1, minTop };
  document.getElementById('trimBar').hidden = false;
  drawOverlay();
}

function trimEdges() {
  const base = trimBasePx();
  const [t, b, l, r] = trim.vals;
  const x0 = base.x + l * base.w, x1 = base.x + base.w * (1 - r);
  const y0 = base.y + t * base.h, y1 = base.y + base.h * (1 - b);
  return { x0, x1, y0, y1 };
}

function trimGrab(f) {
  const e = trimEdges();
  const inX = f.px >= e.x0 - TRIM_GRAB && f.px <= e.x1 + TRIM_GRAB;
  const inY = f.py >= e.y0 - TRIM_GRAB && f.py <= e.y1 + TRIM_GRAB;
  const near = [
    inX && Math.abs(f.py - e.y0) <= TRIM_GRAB,
    inX && Math.abs(f.py - e.y1) <= TRIM_GRAB,
    inY && Math.abs(f.px - e.x0) <= TRIM_GRAB,
    inY && Math.abs(f.px - e.x1) <= TRIM_GRAB,
  ];
  trim.edge = near.indexOf(true);
  if (trim.edge >= 0) { trim.p0 = f; trim.startVal = trim.vals[trim.edge]; }
}

function trimMove(f) {
  if (trim.edge < 0) return;
  const base = trimBasePx();
  const edge = trim.edge;
  const delta = [
    (f.py - trim.p0.py) / base.h, (trim.p0.py - f.py) / base.h,
    (f.px - trim.p0.px) / base.w, (trim.p0.px - f.px) / base.w,
  ][edge];
  const low = edge === 0 ? trim.minTop : 0;
  trim.vals[edge] = Math.min(TRIM_MAX, Math.max(low, trim.startVal + delta));
  drawOverlay();
}

function drawTrim(ctx, s) {
  const e = trimEdges();
  ctx.fillStyle = 'rgba(0,0,0,0.55)';
  const b = trimBasePx();
  ctx.fillRect(b.x, b.y, b.w, e.y0 - b.y);
  ctx.fillRect(b.x, e.y1, b.w, b.y + b.h - e.y1);
  ctx.fillRect(b.x, e.y0, e.x0 - b.x, e.y1 - e.y0);
  ctx.fillRect(e.x1, e.y0, b.x + b.w - e.x1, e.y1 - e.y0);
  ctx.strokeStyle = '#4fd1ff';
  ctx.lineWidth = 2;
  ctx.strokeRect(e.x0, e.y0, e.x1 - e.x0, e.y1 - e.y0);
  ctx.fillStyle = '#ffffff';
  const lh = Math.min(48, (e.x1 - e.x0) / 4);
  const lv = Math.min(48, (e.y1 - e.y0) / 4);
  const xm = (e.x0 + e.x1) / 2, ym = (e.y0 + e.y1) / 2;
  ctx.fillRect(xm - lh / 2, e.y0 - 5, lh, 10);
  ctx.fillRect(xm - lh / 2, e.y1 - 5, lh, 10);
  ctx.fillRect(e.x0 - 5, ym - lv / 2, 10, lv);
  ctx.fillRect(e.x1 - 5, ym - lv / 2, 10, lv);
}

function endTrim(confirm) {
  const tr = trim;
  trim = null;
  document.getElementById('trimBar').hidden = true;
  if (confirm && tr && layers[tr.idx]) {
    const [t, b, l, r] = tr.vals;
    layers[tr.idx].trim = [t, b, l, r];
    invoke('set_layer_trim', { idx: tr.idx, t, b, l, r }).catch(logFail('set_layer_trim'));
    const base = tr.base;
    const rect = { x: base.x + l * base.w, y: base.y + t * base.h, w: base.w * (1 - l - r), h: base.h * (1 - t - b) };
    if (rect.w > 0.01 && rect.h > 0.01) {
      layers[tr.idx].rect = rect;
      invokeInOrder('set_layer_rect', { idx: tr.idx, ...rect });
    }
  }
  drawOverlay();
  updateRectStatus();
}

function wireStage() {
  const overlay = document.getElementById('overlay');
  overlay.addEventListener('pointerdown', onStageDown);
  overlay.addEventListener('pointermove', onStageMove);
  overlay.addEventListener('pointerup', onStageUp);
  overlay.addEventListener('pointercancel', onStageUp);
  document.addEventListener('keydown', onKey);
  new ResizeObserver(fitStage).observe(document.getElementById('stageArea'));
  window.addEventListener('resize', fitStage);
  watchDevicePixelRatio();
  document.getElementById('trimOk').addEventListener('click', () => endTrim(true));
  document.getElementById('trimCancel').addEventListener('click', () => endTrim(false));
  document.getElementById('trimBtn').addEventListener('click', startTrim);
}

// A drag, a trim or a pending nudge holds newer values than the program's.
// So do edits still in the queue: a refresh in between would put old values into the controls,
// and the next edit would send them.
function stageBusy() {
  return drag !== null || trim !== null || nudgeTimer !== null || queued > 0;
}
