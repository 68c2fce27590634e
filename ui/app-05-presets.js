// The side panel's look for every layer (templates, size, gap, shape, border, backgrounds), the
// reset of mode A and the arranging buttons of mode B, the shared (A) and personal (B) presets,
// and photos.

const MANAGED_TOAST = 'zediz.toast.host_manages';
const PHOTO_POLL_MS = 250;
const SNAPSHOT_LONG_SIDE = 480;

// ---- look for every layer ----
// While the host arranges, a participant's own look settings are not what the room shows: the
// shape and border every participant's layer shares are (none where they differ).
function roomLook(s) {
  const people = (Array.isArray(s.layers) ? s.layers : []).filter((l) => isPeerLayer(l) || isOwnAvatarLayer(l));
  if (people.length === 0) return null;
  const same = (f) => (people.every((l) => f(l) === f(people[0])) ? f(people[0]) : null);
  return { shape: same((l) => l.mask), border: same((l) => Math.round(l.border_width)) };
}

function lookShown(s) {
  if (s.app_circle_size === undefined) return;
  const size = $('lookSize');
  const gap = $('lookGap');
  if (document.activeElement !== size) size.value = String(Math.round(s.app_circle_size * 100));
  if (document.activeElement !== gap) gap.value = String(Math.round(s.app_circle_gap * 1000));
  const room = !modeB && s.arrange_mode === 'host' && !isHost ? roomLook(s) : null;
  const shape = room ? room.shape : s.app_shape;
  const border = room ? room.border : Math.round(s.app_border_width);
  if (document.activeElement !== $('lookBorder') && border !== null) $('lookBorder').value = String(border);
  for (const b of document.querySelectorAll('.look-shape')) b.classList.toggle('on', b.dataset.shape === shape);
  paintLookBoxes();
}

function lookShape() {
  const on = document.querySelector('.look-shape.on');
  return on ? on.dataset.shape : 'circle';
}

function sendAppearance() {
  paintLookBoxes();
  invokeInOrderShown('set_appearance', {
    circleSize: Number($('lookSize').value) / 100, circleGap: Number($('lookGap').value) / 1000, shape: lookShape(),
  });
}

// Every member of the program's current style, with `over` put over it.
function namecardFrom(nc, over) {
  const out = {};
  for (const [, stateKey, kind, arg] of NC_FIELDS) {
    const v = nc ? nc[stateKey] : undefined;
    if (v === undefined || v === null) continue;
    out[arg] = kind === 'color' ? rgbHex(v) : v;
  }
  return { ...out, ...over };
}

function layerBgArgs(idx, l, transparent) {
  return {
    idx, color: rgbHex(l.bg_rgba), color2: rgbHex(l.bg_rgba2), transparent, gradDir: transparent ? 0 : Number(l.grad_dir) || 0,
  };
}

async function applyLookTemplate(name) {
  if (editFrozen) { showToast(t(MANAGED_TOAST)); return; }
  const square = name === 'square';
  try {
    // These refuse nothing but a failed save, after which the look still holds: go on.
    const shown = (err) => showToast(String(err));
    await invoke('set_appearance', { circleSize: 0.33, circleGap: square ? 0.1 : 0.003, shape: name }).catch(shown);
    await invoke('set_global_border', { width: square ? 20 : 0 }).catch(shown);
    await invoke('apply_template', { name }).catch(shown);
    const s = await invoke('get_state');
    const all = Array.isArray(s.layers) ? s.layers : [];
    for (let idx = 0; idx < all.length; idx++) {
      if (square) {
        await invoke('set_layer_border_radius', { idx, r: 100 });
        await invoke('set_layer_bg', layerBgArgs(idx, all[idx], false));
      } else {
        await invoke('set_layer_bg', { idx, color: '#000000', color2: '#000000', transparent: true, gradDir: 0 });
        // The square's close-up would cut faces in the wider tiles.
        if (!isItemLayer(all[idx])) {
          await invoke('set_layer_avatar_transform', { idx, scale: 1, offsetX: 0, offsetY: 0 }).catch(logFail('set_layer_avatar_transform'));
        }
      }
    }
    const over = square ? {
      timing: 'always', fontSize: 32, offsetY: -64, showTitle: false, outerStroke: 9, innerStroke: 4,
      nameColor: '#ffffff', outerColor: '#ffffff', innerColor: '#111111', nameBg: true, nameBgColor: '#ff80dd',
      nameBgAlpha: 1, nameBgRadius: 100, nameBgWidthPct: 110,
    } : { timing: 'off' };
    await invoke('set_namecard_style', namecardFrom(s.namecard, over));
    if (square) {
      storeSet('mirun-autofit-shot', 'up');
      await invoke('auto_fit_avatar_all', { shot: 'up' });
    }
  } catch (err) {
    showToast(String(err));
  }
  refreshRoom();
}

// Every layer's background on with its own colours, or off.
async function allBackgrounds(on) {
  if (editFrozen) { showToast(t(MANAGED_TOAST)); return; }
  try {
    const s = await invoke('get_state');
    const all = Array.isArray(s.layers) ? s.layers : [];
    for (let idx = 0; idx < all.length; idx++) await invoke('set_layer_bg', layerBgArgs(idx, all[idx], !on));
  } catch (err) {
    console.warn('set_layer_bg', err);
  }
  refreshRoom();
}

async function resetLayout() {
  if (editFrozen) { showToast(t(MANAGED_TOAST)); return; }
  if (!window.confirm(t('modea.reset_confirm'))) return;
  try {
    await invoke('reset_layout');
    await refreshRoom();
    showToast(t('zediz.toast.layout_reset'));
  } catch (err) {
    showToast(String(err));
    refreshRoom();
  }
}

// ---- canvas background swatches: a key colour, the preview-only grid, or none ----
const GRID_SWATCH = '__grid__';
let swatchRoom = '';

function applySwatch(color) {
  const grid = color === GRID_SWATCH;
  invokeInOrderShown('set_canvas_bg', { color: grid || !color ? null : color });
  invokeInOrder('set_preview_grid', { on: grid });
  previewGrid = grid;
  syncGridBackground();
  drawOverlay();
  for (const b of document.querySelectorAll('.swatch')) b.classList.toggle('on', b.dataset.color === color);
  try {
    if (color) localStorage.setItem('mirun-chroma', color);
    else localStorage.removeItem('mirun-chroma');
  } catch (_) {}
}

// On entering a room the stored choice is applied again.
function reapplySwatch() {
  if (!joinedRoom || swatchRoom === joinedRoom) return;
  swatchRoom = joinedRoom;
  let stored = null;
  try { stored = localStorage.getItem('mirun-chroma'); } catch (_) {}
  if (stored) applySwatch(stored);
}

function runThenRefresh(command, args) {
  invoke(command, args).then(refreshRoom, (err) => {
    showToast(String(err));
    refreshRoom();
  });
}

// ---- presets: A in mode A, B in mode B ----
let presetKind = '';
let presetNames = [];

function presetCmd(verb) { return `${verb}_${presetKind}_preset`; }

async function loadPresets() {
  const kind = modeB ? 'b' : 'a';
  presetKind = kind;
  $('presetTitle').textContent = t(kind === 'b' ? 'modeb.preset_title' : 'zediz.sidebar.preset_sel_title');
  try {
    const names = await invoke(`list_${kind}_presets`);
    if (kind !== presetKind) return;
    presetNames = Array.isArray(names) ? names.map(String) : [];
  } catch (err) {
    console.warn('presets', err);
    presetNames = [];
  }
  const list = $('presetList');
  const keep = list.value;
  list.replaceChildren();
  const none = document.createElement('option');
  none.value = '';
  none.textContent = t('modeb.preset_sel_ph');
  list.appendChild(none);
  for (const n of presetNames) {
    const o = document.createElement('option');
    o.value = n;
    o.textContent = n;
    list.appendChild(o);
  }
  list.value = presetNames.includes(keep) ? keep : '';
  syncPresetGuideButton();
}

// The preview as a small JPEG data URL, or null before the first frame.
async function previewSnapshot() {
  if (previewFramesDrawn === 0) return null;
  await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
  const src = $('preview');
  const scale = Math.min(1, SNAPSHOT_LONG_SIDE / Math.max(src.width, src.height));
  const c = document.createElement('canvas');
  c.width = Math.max(1, Math.round(src.width * scale));
  c.height = Math.max(1, Math.round(src.height * scale));
  c.getContext('2d').drawImage(src, 0, 0, c.width, c.height);
  return c.toDataURL('image/jpeg', 0.6);
}

async function savePreset(name) {
  name = (name || '').trim();
  if (!name) { showToast(t('zediz.toast.preset_name_needed')); return; }
  let image = null;
  // The snapshot is of the arrangement, not of the guide over it.
  if (guideShown) await hideLayoutGuide();
  try {
    image = await previewSnapshot();
  } catch (err) {
    console.warn('preset snapshot', err);
  }
  if (image === null) showToast(t('guide.image_failed'));
  try {
    await invoke(presetCmd('save'), { name, image });
  } catch (err) {
    showToast(String(err));
    return;
  }
  await loadPresets();
  $('presetList').value = name;
  syncPresetGuideButton();
}

async function applyPreset() {
  const name = $('presetList').value;
  const kind = presetKind;
  if (!name) return;
  try {
    await invoke(presetCmd('apply'), { name });
  } catch (err) {
    showToast(String(err));
    refreshRoom();  // a preset applied but not saved still holds
    return;
  }
  await refreshRoom();
  try {
    guideAfterApply(kind, name, await invoke('get_preset_guide', { kind, name }));
  } catch (err) {
    console.warn('get_preset_guide', err);
  }
}

async function deletePreset() {
  const name = $('presetList').value;
  if (!name || !window.confirm(tf('modeb.preset_delete_confirm', { name }))) return;
  try {
    await invoke(presetCmd('delete'), { name });
  } catch (err) {
    showToast(String(err));
  }
  loadPresets();
}

// ---- photos ----
let photoSeq = null;
let photoTimer = null;
let photoHide = null;

function showPhotoResult(st) {
  const box = $('photoResult');
  box.textContent = st.last_ok && st.last_file ? tf('photo.saved', { name: st.last_file })
    : t(st.last_error === 'empty' ? 'photo.empty' : 'photo.failed');
  box.hidden = false;
  box.classList.add('flash');
  setTimeout(() => box.classList.remove('flash'), 120);
  clearTimeout(photoHide);
  photoHide = setTimeout(() => { box.hidden = true; }, 2200);
}

async function pollPhoto() {
  let st;
  try {
    st = await invoke('photo_status');
  } catch (err) {
    console.warn('photo_status', err);
    return;
  }
  if (!st || typeof st !== 'object') return;
  const counting = !!st.counting && st.total_ms > 0;
  for (const count of [$('photoCountdown'), $('stageCountdown')]) {
    count.hidden = !counting;
    if (counting) count.textContent = String(Math.max(1, Math.ceil(st.remaining_ms / 1000)));
  }
  $('photoShoot').disabled = !!st.counting;
  if (photoSeq === null) photoSeq = st.seq;
  else if (st.seq !== photoSeq) {
    photoSeq = st.seq;
    showPhotoResult(st);
  }
}

async function shootPhoto() {
  const all = isHost && $('photoAll').checked;
  try {
    await invoke('photo_start', { sec: Number($('photoTimer').value) || 0, all });
  } catch (err) {
    showToast(String(err));
  }
  pollPhoto();
}

// After every refresh: the preset kind follows the mode, "all" is the host's only.
function syncPresetsAndPhoto(s) {
  lookShown(s);
  syncLookAll(s);
  document.body.classList.toggle('mode-b', modeB);
  reapplySwatch();
  if (document.activeElement !== $('showSelf')) $('showSelf').checked = !!s.b_show_self;
  if ((modeB ? 'b' : 'a') !== presetKind) loadPresets();
  if (!isHost) $('photoAll').checked = false;
  $('secPhoto').hidden = CAPS.photo === false;
  photoTimer ??= setInterval(() => { if (joinedRoom) pollPhoto(); }, PHOTO_POLL_MS);
}

function wirePresetsAndPhoto() {
  for (const b of document.querySelectorAll('.tpl-btn')) b.addEventListener('click', () => applyLookTemplate(b.dataset.tpl));
  $('lookSize').addEventListener('input', sendAppearance);
  $('lookGap').addEventListener('input', sendAppearance);
  for (const b of document.querySelectorAll('.look-shape')) {
    b.addEventListener('click', () => {
      if (editFrozen) { showToast(t(MANAGED_TOAST)); return; }
      for (const o of document.querySelectorAll('.look-shape')) o.classList.toggle('on', o === b);
      invokeInOrderShown('set_global_shape', { shape: b.dataset.shape });
    });
  }
  $('lookBorder').addEventListener('input', () => invokeInOrderShown('set_global_border', { width: Number($('lookBorder').value) }));
  for (const b of document.querySelectorAll('.swatch')) b.addEventListener('click', () => applySwatch(b.dataset.color));
  $('bgAllOn').addEventListener('click', () => allBackgrounds(true));
  $('bgAllOff').addEventListener('click', () => allBackgrounds(false));
  $('resetLayoutBtn').addEventListener('click', resetLayout);
  $('showSelf').addEventListener('change', () => runThenRefresh('set_show_self', { visible: $('showSelf').checked }));
  $('copyABtn').addEventListener('click', () => runThenRefresh('copy_a_main_to_b'));
  $('addBreakBtn').addEventListener('click', () => runThenRefresh('add_b_break'));
  $('presetApply').addEventListener('click', applyPreset);
  $('presetSave').addEventListener('click', () => savePreset($('presetName').value));
  $('presetOverwrite').addEventListener('click', () => { if ($('presetList').value) savePreset($('presetList').value); });
  $('presetDelete').addEventListener('click', deletePreset);
  const timer = storeGet('mirun-photo-timer');
  if (['0', '3', '5', '10'].includes(timer)) $('photoTimer').value = timer;
  $('photoTimer').addEventListener('change', () => storeSet('mirun-photo-timer', $('photoTimer').value));
  $('photoShoot').addEventListener('click', shootPhoto);
  $('photoOpenDir').addEventListener('click', () => invoke('photo_open_dir').catch(logFail('photo_open_dir')));
  wireGuideAndLook();
}
