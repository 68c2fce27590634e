// The avatar popup beside the selected layer: zoom, position and key threshold with their resets,
// brightening while speaking, cursor hiding, the camera cut-out, framing, colours, and while a
// screen is shared the templates of the shared avatar's frame. For another participant's shared
// tile the host's changes go to that participant, who applies them to its own shared picture.

// id, label, range and default of each slider
const POPUP_SLIDERS = [
  ['ppZoom', 'zediz.common.zoom', 50, 600, 100], ['ppX', 'zediz.common.pos_x', -50, 50, 0],
  ['ppY', 'zediz.common.pos_y', -50, 50, 0], ['ppThresh', 'zediz.sidebar.chroma_thresh', 0, 100, 50],
];
const POPUP_DEFAULTS = Object.fromEntries(POPUP_SLIDERS.map(([id, , , , v]) => [id, v]));
const SHARE_POS_KEYS = { tl: 'room.share_pos_tl', tr: 'room.share_pos_tr', bl: 'room.share_pos_bl', br: 'room.share_pos_br' };
const SHARE_FRAME_DEFAULT = { shape: 'rect169', pos: 'br', size: 0.33 };
// shape, corner, size as a fraction of the canvas height, framing
const SHARE_TEMPLATES = [
  ['rect169', 'br', 0.5, 'bust'], ['rect169', 'br', 0.33, 'up'], ['circle', 'br', 0.33, 'up'],
  ['rect169', 'bl', 0.5, 'bust'], ['rect169', 'bl', 0.33, 'up'], ['circle', 'bl', 0.33, 'up'],
  ['circle', 'tl', 0.33, 'up'], ['circle', 'tr', 0.33, 'up'],
].map(([shape, pos, size, shot]) => ({ shape, pos, size, shot }));
const OWN_CAPTURE_LAYER = 'WGC monitor 0';

let popupClosedFor = null;  // name of the selection whose popup was closed
let popupSelName = null;
let popupLayersSeen = null;
let popupTarget = null;     // {idx} for a local layer, or {peer} for another participant's shared tile
let lastShareTemplate = -1;
// Per sharing participant, the last frame the host sent; the host's values for the selected tile
// last only while it stays selected.
const peerShareFrames = new Map();
let peerTileValues = null;

function ownAvatarIndex() {
  return layers.findIndex(isOwnAvatarLayer);
}

function sharingPeerOf(l) {
  if (!l || !isPeerLayer(l)) return null;
  const id = l.name.slice('peer:'.length);
  return isHost && sharerIds.map(String).includes(id) ? id : null;
}

// What the popup changes for the selected layer `i`.
function popupTargetFor(i) {
  const l = layers[i];
  const peer = sharingPeerOf(l);
  if (peer !== null) return { peer };
  if (shareOn && (isGameLayer(l) || isOwnAvatarLayer(l))) {
    const own = ownAvatarIndex();
    if (own >= 0) return { idx: own };
  }
  return { idx: i };
}

function avatarSourceKind() {
  try { return (JSON.parse(storeGet('mirun-avatar-last') || 'null') || {}).kind || ''; } catch (_) { return ''; }
}

function popupValues() {
  const out = {};
  for (const id of Object.keys(POPUP_DEFAULTS)) out[id] = Number($(id).value);
  return out;
}

function showPopupValues() {
  const v = popupValues();
  $('ppZoomOut').textContent = (v.ppZoom / 100).toFixed(1) + 'x';
  const signed = (n) => (n > 0 ? '+' : '') + String(Math.round(n));
  $('ppXOut').textContent = signed(v.ppX);
  $('ppYOut').textContent = signed(v.ppY);
  $('ppThreshOut').textContent = (v.ppThresh / 100).toFixed(2);
}

function setPopupValues(v) {
  for (const [id, value] of Object.entries(v)) {
    if (document.activeElement !== $(id)) $(id).value = String(value);
  }
  showPopupValues();
}

function layerPopupValues(l) {
  const [ox, oy] = l.avatar_offset || [0, 0];
  return {
    ppZoom: Math.round(Number(l.avatar_scale) * 100), ppX: Math.round(ox * 100), ppY: Math.round(oy * 100),
    ppThresh: Math.round(Number(l.threshold) * 100),
  };
}

function shareStyle(frame, v) {
  return { ...frame, scale: v.ppZoom / 100, offX: v.ppX / 100, offY: v.ppY / 100, ck: v.ppThresh / 100 };
}

// Queued like the sliders' other commands, so the last value sent is the one that stays.
function sendPeerShareStyle(peer, frame) {
  const v = popupValues();
  peerShareFrames.set(peer, frame);
  peerTileValues = v;
  invokeInOrder('send_share_style', { to: [peer], style: shareStyle(frame, v) });
}

function sendPopupValues() {
  showPopupValues();
  const tg = popupTarget;
  if (!tg) return;
  if (tg.peer !== undefined) {
    sendPeerShareStyle(tg.peer, peerShareFrames.get(tg.peer) || SHARE_FRAME_DEFAULT);
    return;
  }
  const l = layers[tg.idx];
  if (!l) return;
  const v = popupValues();
  const scale = v.ppZoom / 100, offsetX = v.ppX / 100, offsetY = v.ppY / 100, t = v.ppThresh / 100;
  l.avatar_scale = scale;
  l.avatar_offset = [offsetX, offsetY];
  l.threshold = t;
  invokeInOrder('set_layer_avatar_transform', { idx: tg.idx, scale, offsetX, offsetY });
  invokeInOrder('set_chroma_threshold', { idx: tg.idx, t });
  if (tg.idx === selected) syncSelectedControls();
}

// The share frame now shown, from the program's share state.
function currentShareFrame() {
  const share = (lastState && lastState.share) || {};
  const r = share.avatar_rect;
  if (!Array.isArray(r) || r.length < 4) return SHARE_FRAME_DEFAULT;
  const top = r[1] + r[3] / 2 < 0.5;
  const left = r[0] + r[2] / 2 < 0.5;
  return { shape: share.avatar_shape === 'circle' ? 'circle' : 'rect169', pos: (top ? 't' : 'b') + (left ? 'l' : 'r'), size: r[3] };
}

function templateIndexFor(frame) {
  return SHARE_TEMPLATES.findIndex((tp) => tp.shape === frame.shape && tp.pos === frame.pos && Math.abs(tp.size - frame.size) < 0.01);
}

async function applyOwnShareFrame(frame, shot) {
  await invokeInOrder('set_share_avatar_rect', { pos: frame.pos, size: frame.size, shape: frame.shape });
  const own = ownAvatarIndex();
  if (shot && own >= 0) {
    try {
      const res = await invoke('auto_fit_avatar', { idx: own, shot });
      const r = Array.isArray(res) ? res[0] : res;
      $('ppMsg').textContent = r && r.error ? r.error : fallbackText(r && r.report);
    } catch (err) {
      $('ppMsg').textContent = String(err);
    }
    noteFitMsg();
  }
  refreshRoom();
}

function applyShareTemplate(i) {
  const tp = SHARE_TEMPLATES[i];
  if (!tp || !popupTarget) return;
  lastShareTemplate = i;
  const frame = { shape: tp.shape, pos: tp.pos, size: tp.size };
  if (popupTarget.peer !== undefined) sendPeerShareStyle(popupTarget.peer, frame);
  else if (shareOn) applyOwnShareFrame(frame, tp.shot);
}

function applyShareTemplateToAll() {
  let i = lastShareTemplate;
  if (i < 0) i = templateIndexFor(currentShareFrame());
  if (i < 0) i = 0;
  lastShareTemplate = i;
  const tp = SHARE_TEMPLATES[i];
  const frame = { shape: tp.shape, pos: tp.pos, size: tp.size };
  if (isHost) {
    const v = popupValues();
    const peers = sharerIds.map(String).filter((id) => id !== myUserId);
    for (const id of peers) peerShareFrames.set(id, frame);
    if (peers.length > 0) invokeInOrder('send_share_style', { to: peers, style: shareStyle(frame, v) });
  }
  if (shareOn) applyOwnShareFrame(frame, tp.shot);
}

function resetPopupAll() {
  setPopupValues(POPUP_DEFAULTS);
  storeSet('mirun-autofit-shot', 'up');
  $('fitMsg').textContent = '';
  $('ppMsg').textContent = '';
  const tg = popupTarget;
  if (!tg) return;
  if (tg.peer !== undefined) {
    sendPeerShareStyle(tg.peer, SHARE_FRAME_DEFAULT);
    return;
  }
  sendPopupValues();
  if (shareOn && layers[tg.idx] && isOwnAvatarLayer(layers[tg.idx])) applyOwnShareFrame(SHARE_FRAME_DEFAULT, null);
}

// Rows that apply to the target, and the target's values.
function fillAvatarPopup() {
  const sel = layers[selected];
  popupTarget = popupTargetFor(selected);
  const tg = popupTarget;
  const peerTile = tg.peer !== undefined;
  const l = peerTile ? null : layers[tg.idx];
  $('ppName').textContent = layerLabel(sel);
  if (peerTile) setPopupValues(peerTileValues || POPUP_DEFAULTS);
  else setPopupValues(layerPopupValues(l));
  const ownShare = shareOn && !peerTile && isOwnAvatarLayer(l);
  const kind = avatarSourceKind();
  $('ppBrightenRow').hidden = peerTile;
  if (!peerTile) $('ppBrighten').checked = !!l.brighten_on_speak;
  const capture = !peerTile && l.name === OWN_CAPTURE_LAYER && (kind === 'monitor' || kind === 'window');
  $('ppCursorRow').hidden = !capture;
  if (capture) {
    invoke('get_capture_cursor_hidden').then((h) => { $('ppCursor').checked = h !== false; }, logFail('get_capture_cursor_hidden'));
  }
  const camera = !peerTile && isOwnAvatarLayer(l) && kind === 'camera' && CAPS.camera_cutout !== false;
  $('ppCutoutRow').hidden = !camera;
  if (camera) $('ppCutout').checked = !!(lastState && lastState.camera_cutout);
  $('ppShotRow').hidden = peerTile || shareOn || isImageLayer(l);
  $('ppShareRow').hidden = !(peerTile || ownShare);
  $('ppTplAll').hidden = !((isHost && sharerIds.length > 0) || shareOn);
  $('ppColorRow').hidden = peerTile || shareOn || editFrozen;
  if (!$('ppColorRow').hidden) {
    $('ppRing').value = rgbHex(l.border_rgb);
    $('ppBg').value = rgbHex(l.bg_rgba);
  }
}

// Called whenever the overlay is drawn: a new selection or a refresh fills the popup again; a drag
// or a trim hides it while it runs.
function syncAvatarPopup() {
  const box = $('avatarPopup');
  const sel = selected >= 0 ? layers[selected] : null;
  const name = sel ? sel.name : null;
  if (name !== popupSelName) {
    popupSelName = name;
    popupClosedFor = null;
    popupLayersSeen = null;
    peerTileValues = null;
  }
  const dragging = (drag && drag.idx !== undefined) || trim !== null;
  if (!joinedRoom || !sel || isItemLayer(sel) || dragging || popupClosedFor === name) {
    box.hidden = true;
    if (!sel) popupTarget = null;
    return;
  }
  if (popupLayersSeen !== layers || box.hidden) {
    popupLayersSeen = layers;
    fillAvatarPopup();
  }
  box.hidden = false;
  placeBesideSelection(box, shownRect(selected), true);  // wide: it would hide the neighbours
}

// The side panel's colour controls send them, for the selected layer.
function forwardColor(id, value) {
  const el = $(id);
  el.value = value;
  el.dispatchEvent(new Event('input', { bubbles: true }));
}

// Built before the page's texts are applied, which fill the data-i18n elements made here.
function buildAvatarPopup() {
  const el = (tag, props, ...kids) => {
    const e = Object.assign(document.createElement(tag), props);
    e.append(...kids);
    return e;
  };
  const text = (key) => {
    const s = document.createElement('span');
    s.dataset.i18n = key;
    return s;
  };
  for (const [id, key, min, max] of POPUP_SLIDERS) {
    const reset = el('button', { type: 'button', className: 'ghost pp-reset', textContent: '↺' });
    reset.dataset.for = id;
    reset.dataset.i18nTitle = 'modea.reset';
    const row = el('div', { className: 'pp-slider' }, text(key), ' ', el('output', { id: id + 'Out' }),
      el('input', { type: 'range', id, min: String(min), max: String(max) }), reset);
    $('ppSliders').appendChild(row);
  }
  for (const [shot, key] of Object.entries(SHOT_NAMES)) {
    const b = el('button', { type: 'button', className: 'pp-shot' });
    b.dataset.shot = shot;
    b.dataset.i18n = key;
    $('ppShotRow').appendChild(b);
  }
  SHARE_TEMPLATES.forEach((tp, i) => {
    const b = el('button', { type: 'button', className: 'pp-tpl' }, tp.shape === 'circle' ? '○ ' : '▬ ',
      text(SHARE_POS_KEYS[tp.pos]), ` ${Math.round(tp.size * 100)}%`);
    b.dataset.tpl = String(i);
    $('ppTpls').appendChild(b);
  });
}

function wireAvatarPopup() {
  buildAvatarPopup();
  $('ppClose').addEventListener('click', () => {
    popupClosedFor = popupSelName;
    $('avatarPopup').hidden = true;
  });
  for (const id of Object.keys(POPUP_DEFAULTS)) $(id).addEventListener('input', sendPopupValues);
  for (const b of document.querySelectorAll('.pp-reset')) {
    b.addEventListener('click', () => {
      $(b.dataset.for).value = String(POPUP_DEFAULTS[b.dataset.for]);
      sendPopupValues();
    });
  }
  $('ppResetAll').addEventListener('click', resetPopupAll);
  $('ppBrighten').addEventListener('change', () => {
    const tg = popupTarget;
    if (!tg || tg.peer !== undefined || !layers[tg.idx]) return;
    layers[tg.idx].brighten_on_speak = $('ppBrighten').checked;
    sendDirect('set_layer_brighten_on_speak', { idx: tg.idx, on: $('ppBrighten').checked });
  });
  $('ppCursor').addEventListener('change', () => sendDirect('set_capture_cursor_hidden', { hidden: $('ppCursor').checked }));
  $('ppCutout').addEventListener('change', () => {
    const on = $('ppCutout').checked;
    storeSet('mirun-camcut', on ? '1' : '0');
    sendDirect('set_camera_cutout', { on }).then(refreshRoom);
  });
  for (const b of document.querySelectorAll('.pp-shot')) {
    b.addEventListener('click', async () => {
      await runAutoFit(b.dataset.shot);
      $('ppMsg').textContent = $('fitMsg').textContent;
      popupLayersSeen = null;
      syncAvatarPopup();
    });
  }
  for (const b of document.querySelectorAll('.pp-tpl')) b.addEventListener('click', () => applyShareTemplate(Number(b.dataset.tpl)));
  $('ppTplAll').addEventListener('click', applyShareTemplateToAll);
  $('ppRing').addEventListener('input', () => forwardColor('propRingColor', $('ppRing').value));
  $('ppBg').addEventListener('input', () => forwardColor('propBg1', $('ppBg').value));
}

wireAvatarPopup();
