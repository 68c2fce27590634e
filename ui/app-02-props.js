// The selected layer's controls: name, shape, ring, speaking effects, avatar framing, key
// threshold, background, lock, trim and auto-fit. Each change goes to the program as one command;
// the next refresh shows what the program kept.

const $ = (id) => document.getElementById(id);

function hex2(n) {
  return Math.max(0, Math.min(255, Math.round(n))).toString(16).padStart(2, '0');
}
function rgbHex(rgb) {
  return Array.isArray(rgb) && rgb.length >= 3 ? '#' + hex2(rgb[0]) + hex2(rgb[1]) + hex2(rgb[2]) : '#000000';
}

const PROP_CONTROLS = ['propName', 'propTitle', 'propRadius', 'propRingColor', 'propRingWidth', 'propBounce',
  'propSpeakShift', 'propZoom', 'propX', 'propY', 'propThresh', 'propBg1', 'propBgTransparent', 'propBgGrad',
  'propBg2', 'propBgDir', 'propLocked', 'trimBtn', 'fitAllBtn'];

function selectedLayer() {
  return selected >= 0 ? layers[selected] : undefined;
}

function setOut(id, text) {
  $(id).textContent = text;
}

function syncSelectedControls() {
  dropStaleFitMsg();
  const l = selectedLayer();
  const none = !l;
  for (const id of PROP_CONTROLS) $(id).disabled = none;
  for (const b of document.querySelectorAll('.mask-btn, .shot-btn')) b.disabled = none;
  $('selName').textContent = l ? layerLabel(l) : '--';
  if (none) {
    for (const id of ['propRadiusOut', 'propRingWidthOut', 'propZoomOut', 'propXOut', 'propYOut', 'propThreshOut']) setOut(id, '--');
    $('propName').value = '';
    $('propTitle').value = '';
    return;
  }
  if (document.activeElement !== $('propName')) $('propName').value = l.display_name || '';
  if (document.activeElement !== $('propTitle')) $('propTitle').value = l.title || '';
  for (const b of document.querySelectorAll('.mask-btn')) b.classList.toggle('on', b.dataset.mask === l.mask);
  $('radiusRow').hidden = !(l.mask === 'square' || l.mask === 'rect169');
  $('propRadius').value = l.border_radius;
  setOut('propRadiusOut', String(Math.round(l.border_radius)));
  $('propRingColor').value = rgbHex(l.border_rgb);
  $('propRingWidth').value = l.border_width;
  setOut('propRingWidthOut', String(Math.round(l.border_width)));
  $('propBounce').checked = !!l.bounce_on_speak;
  $('propSpeakShift').checked = !!l.speak_shift;
  const [ox, oy] = l.avatar_offset || [0, 0];
  $('propZoom').value = Math.round(l.avatar_scale * 100);
  $('propX').value = Math.round(ox * 100);
  $('propY').value = Math.round(oy * 100);
  $('propThresh').value = Math.round(l.threshold * 100);
  setOut('propZoomOut', Number(l.avatar_scale).toFixed(2));
  setOut('propXOut', Number(ox).toFixed(2));
  setOut('propYOut', Number(oy).toFixed(2));
  setOut('propThreshOut', Number(l.threshold).toFixed(2));
  $('propBg1').value = rgbHex(l.bg_rgba);
  $('propBg2').value = rgbHex(l.bg_rgba2);
  $('propBgTransparent').checked = !l.bg_rgba || l.bg_rgba[3] === 0;
  $('propBgGrad').checked = l.grad_dir > 0;
  $('propBgDir').value = String(l.grad_dir > 0 ? l.grad_dir : 1);
  $('propLocked').checked = !!l.locked;
}

function sendName() {
  const l = selectedLayer();
  if (!l) return;
  l.display_name = $('propName').value;
  l.title = $('propTitle').value;
  invokeInOrder('set_layer_name', { idx: selected, name: l.display_name, title: l.title });
  renderLayerList();
}

function sendTransform() {
  const l = selectedLayer();
  if (!l) return;
  const scale = Number($('propZoom').value) / 100;
  const offsetX = Number($('propX').value) / 100;
  const offsetY = Number($('propY').value) / 100;
  l.avatar_scale = scale;
  l.avatar_offset = [offsetX, offsetY];
  setOut('propZoomOut', scale.toFixed(2));
  setOut('propXOut', offsetX.toFixed(2));
  setOut('propYOut', offsetY.toFixed(2));
  invokeInOrder('set_layer_avatar_transform', { idx: selected, scale, offsetX, offsetY });
}

function sendBorder() {
  if (!selectedLayer()) return;
  const width = Number($('propRingWidth').value);
  setOut('propRingWidthOut', String(width));
  invokeInOrder('set_layer_border', { idx: selected, color: $('propRingColor').value, width });
}

function sendBackground() {
  if (!selectedLayer()) return;
  const grad = $('propBgGrad').checked;
  invokeInOrder('set_layer_bg', {
    idx: selected, color: $('propBg1').value, color2: $('propBg2').value,
    transparent: $('propBgTransparent').checked, gradDir: grad ? Number($('propBgDir').value) : 0,
  });
}

// A direct command whose refusal the next refresh shows; the failure is only logged.
function sendDirect(command, args) {
  return invoke(command, args).catch(logFail(command));
}

const SHOT_NAMES = { up: 'zediz.sidebar.shot_up', shoulder: 'zediz.sidebar.shot_shoulder', bust: 'zediz.sidebar.shot_bust', waist: 'zediz.sidebar.shot_waist' };

function fallbackText(report) {
  if (!report || !report.shot_fallback || report.shot === report.requested_shot) return '';
  return tf('zediz.sidebar.shot_fallback', {
    req: t(SHOT_NAMES[report.requested_shot] || report.requested_shot),
    app: t(SHOT_NAMES[report.shot] || report.shot),
    reason: t('zediz.sidebar.shot_reason_' + report.shot_fallback),
  });
}

// A fit's message speaks of one selection under one edit freeze: another selection, or the
// freeze set or lifted, takes it away.
let fitMsgFor = null;
function noteFitMsg() {
  fitMsgFor = { name: selectedLayer()?.name ?? null, frozen: editFrozen };
}
function dropStaleFitMsg() {
  if (!fitMsgFor || ((selectedLayer()?.name ?? null) === fitMsgFor.name && editFrozen === fitMsgFor.frozen)) return;
  fitMsgFor = null;
  $('fitMsg').textContent = '';
  $('ppMsg').textContent = '';
}

async function runAutoFit(shot) {
  const buttons = document.querySelectorAll('.shot-btn');
  for (const b of buttons) b.disabled = true;
  $('fitMsg').textContent = '…';
  storeSet('mirun-autofit-shot', shot);
  const idx = selected;
  try {
    const res = await invoke('auto_fit_avatar', { idx, shot });
    const r = Array.isArray(res) ? res[0] : res;
    if (r && r.error) $('fitMsg').textContent = r.error;
    else {
      const rep = r && r.report;
      if (rep && layers[idx]) {
        layers[idx].avatar_scale = rep.scale;
        layers[idx].avatar_offset = [rep.offset_x, rep.offset_y];
      }
      $('fitMsg').textContent = fallbackText(rep);
    }
  } catch (err) {
    $('fitMsg').textContent = String(err);
  }
  noteFitMsg();
  for (const b of buttons) b.disabled = !selectedLayer();
  syncSelectedControls();
}

async function runAutoFitAll() {
  const shot = storeGet('mirun-autofit-shot') || 'up';
  $('fitMsg').textContent = '…';
  try {
    const results = (await invoke('auto_fit_avatar_all', { shot })) || [];
    const failed = results.filter((r) => r.error);
    if (failed.length > 0) {
      $('fitMsg').textContent = tf('zediz.sidebar.autofit_partial', { ok: results.length - failed.length, n: results.length, error: failed[0].error });
    } else {
      $('fitMsg').textContent = results.map((r) => fallbackText(r.report)).find((s) => s) || '';
    }
  } catch (err) {
    $('fitMsg').textContent = String(err);
  }
  noteFitMsg();
  refreshRoom();
}

function wireProps() {
  $('propName').addEventListener('input', sendName);
  $('propTitle').addEventListener('input', sendName);
  for (const b of document.querySelectorAll('.mask-btn')) {
    b.addEventListener('click', () => {
      const l = selectedLayer();
      if (!l) return;
      l.mask = b.dataset.mask;
      syncSelectedControls();
      sendDirect('set_layer_mask', { idx: selected, shape: b.dataset.mask });
    });
  }
  $('propRadius').addEventListener('input', () => {
    if (!selectedLayer()) return;
    const r = Number($('propRadius').value);
    setOut('propRadiusOut', String(r));
    invokeInOrder('set_layer_border_radius', { idx: selected, r });
  });
  $('propRingColor').addEventListener('input', sendBorder);
  $('propRingWidth').addEventListener('input', sendBorder);
  $('propBounce').addEventListener('change', () => sendDirect('set_layer_bounce', { idx: selected, on: $('propBounce').checked }));
  $('propSpeakShift').addEventListener('change', () => sendDirect('set_layer_speak_shift', { idx: selected, on: $('propSpeakShift').checked }));
  for (const id of ['propZoom', 'propX', 'propY']) $(id).addEventListener('input', sendTransform);
  $('propThresh').addEventListener('input', () => {
    if (!selectedLayer()) return;
    const v = Number($('propThresh').value) / 100;
    setOut('propThreshOut', v.toFixed(2));
    invokeInOrder('set_chroma_threshold', { idx: selected, t: v });
  });
  $('propBg1').addEventListener('input', () => { $('propBgTransparent').checked = false; sendBackground(); });
  $('propBg2').addEventListener('input', sendBackground);
  $('propBgTransparent').addEventListener('change', sendBackground);
  $('propBgGrad').addEventListener('change', () => {
    if ($('propBgGrad').checked) $('propBgTransparent').checked = false;
    sendBackground();
  });
  $('propBgDir').addEventListener('change', sendBackground);
  $('propLocked').addEventListener('change', () => toggleLock(selected, $('propLocked').checked));
  for (const b of document.querySelectorAll('.shot-btn')) b.addEventListener('click', () => runAutoFit(b.dataset.shot));
  $('fitAllBtn').addEventListener('click', runAutoFitAll);
}

function toggleLock(idx, locked) {
  const l = layers[idx];
  if (!l) return;
  l.locked = locked;
  // Behind the queued edits: the program refuses edits of a locked layer, so those made before
  // the lock must land first.
  invokeInOrder('set_layer_locked', { idx, locked });
  renderLayerList();
  syncSelectedControls();
  drawOverlay();
}

// ---- name cards: one style for every card, sent whole on each change ----
const NC_FIELDS = [
  // [control, state key, kind, argument key]
  ['ncTiming', 'timing', 'text', 'timing'], ['ncFontSize', 'font_size', 'num', 'fontSize'],
  ['ncOffsetY', 'offset_y', 'num', 'offsetY'], ['ncOuterStroke', 'outer_stroke', 'num', 'outerStroke'],
  ['ncInnerStroke', 'inner_stroke', 'num', 'innerStroke'], ['ncBold', 'bold', 'bool', 'bold'],
  ['ncTitleBold', 'title_bold', 'bool', 'titleBold'], ['ncShowTitle', 'show_title', 'bool', 'showTitle'],
  ['ncNameColor', 'name_color', 'color', 'nameColor'], ['ncOuterColor', 'outer_color', 'color', 'outerColor'],
  ['ncInnerColor', 'inner_color', 'color', 'innerColor'], ['ncNameBg', 'name_bg', 'bool', 'nameBg'],
  ['ncNameBgColor', 'name_bg_color', 'color', 'nameBgColor'], ['ncNameBgAlpha', 'name_bg_alpha', 'pct', 'nameBgAlpha'],
  ['ncNameBgRadius', 'name_bg_radius', 'num', 'nameBgRadius'], ['ncNameBgPill', 'name_bg_pill', 'bool', 'nameBgPill'],
  ['ncNameBgWidth', 'name_bg_width_pct', 'num', 'nameBgWidthPct'], ['ncFont', 'font_family', 'text', 'fontFamily'],
];
let shownNamecard = '';

function namecardFromControls() {
  const out = {};
  for (const [id, , kind, arg] of NC_FIELDS) {
    const el = $(id);
    out[arg] = kind === 'bool' ? el.checked : kind === 'num' ? Number(el.value) : kind === 'pct' ? Number(el.value) / 100 : el.value;
  }
  return out;
}

// Takes the program's style over unless it is what is shown or a name-card control has the focus.
function syncNamecard(nc) {
  if (!nc) return;
  const key = JSON.stringify(nc);
  if (key === shownNamecard || $('namecard').contains(document.activeElement)) return;
  shownNamecard = key;
  for (const [id, stateKey, kind] of NC_FIELDS) {
    const el = $(id);
    const v = nc[stateKey];
    if (kind === 'bool') el.checked = !!v;
    else if (kind === 'color') el.value = rgbHex(v);
    else if (kind === 'pct') el.value = Math.round(Number(v) * 100);
    else el.value = v ?? '';
  }
  setOut('ncFontSizeOut', String(Math.round(nc.font_size)));
  setOut('ncOffsetYOut', String(Math.round(nc.offset_y)));
}

function wireNamecard() {
  for (const [id] of NC_FIELDS) {
    $(id).addEventListener('input', () => {
      setOut('ncFontSizeOut', $('ncFontSize').value);
      setOut('ncOffsetYOut', $('ncOffsetY').value);
      invokeInOrder('set_namecard_style', namecardFromControls());
    });
  }
}
