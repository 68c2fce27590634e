// The layout guide of an applied preset, drawn by the page at the canvas size and composed by the
// program over the canvas; the snap switch that puts a dropped layer into a guide place. Also the
// side panel's typed size and gap boxes, the direction and align buttons, and the corner radius
// and speaking effects for every layer.

const GUIDE_WATCH_MS = 500;
const GUIDE_PICTURE_ALPHA = 0.35;
const GUIDE_COLOUR = '#008080';
const GUIDE_DASH = [12, 8];

let guideShown = null;  // {kind, name, view} while a guide is shown
let guideGen = 0;
let guideWatch = null;

const guideSlots = (view) => (view && Array.isArray(view.slots) ? view.slots : []);
const guideHasUnmatched = (view) => guideSlots(view).some((sl) => sl && sl.matched_by === 'none');

function slotRect(sl) {
  const r = sl && sl.rect;
  if (!r || ![r.x, r.y, r.w, r.h].every(Number.isFinite)) return null;
  return { x: r.x, y: r.y, w: r.w, h: r.h };
}

// The guide as straight RGBA at w x h. A picture the decoder refuses is left out.
async function drawGuide(view, w, h) {
  const c = document.createElement('canvas');
  c.width = w;
  c.height = h;
  const ctx = c.getContext('2d', { willReadFrequently: true });
  if (typeof view.image === 'string' && view.image) {
    try {
      const img = await decodePicture(view.image);
      const s = Math.max(w / img.naturalWidth, h / img.naturalHeight);
      const dw = img.naturalWidth * s;
      const dh = img.naturalHeight * s;
      ctx.globalAlpha = GUIDE_PICTURE_ALPHA;
      ctx.drawImage(img, (w - dw) / 2, (h - dh) / 2, dw, dh);
      ctx.globalAlpha = 1;
    } catch (err) {
      console.warn('guide picture', err);
    }
  }
  const line = Math.max(2, h * 0.004);
  ctx.strokeStyle = GUIDE_COLOUR;
  ctx.fillStyle = GUIDE_COLOUR;
  ctx.lineWidth = line;
  ctx.setLineDash(GUIDE_DASH);
  ctx.textAlign = 'center';
  ctx.textBaseline = 'middle';
  for (const sl of guideSlots(view)) {
    const r = slotRect(sl);
    if (!r || sl.matched_by !== 'none') continue;
    const x = r.x * w, y = r.y * h, rw = r.w * w, rh = r.h * h;
    ctx.strokeRect(x, y, rw, rh);
    ctx.font = `bold ${Math.max(12, Math.round(Math.min(rw, rh) * 0.3))}px sans-serif`;
    ctx.fillText(String(Number(sl.n) || ''), x + rw / 2, y + rh / 2);
  }
  ctx.setLineDash([]);
  const size = Math.round(h * 0.04);
  const pad = Math.round(size * 0.4);
  const label = t('guide.showing');
  ctx.font = `bold ${size}px sans-serif`;
  ctx.textAlign = 'left';
  ctx.textBaseline = 'top';
  ctx.fillStyle = '#000000';
  ctx.fillRect(0, 0, Math.ceil(ctx.measureText(label).width) + pad * 2, size + pad * 2);
  ctx.fillStyle = '#ffffff';
  ctx.fillText(label, pad, pad);
  return c;
}

// A show overtaken by a hide or by another show while it was drawing is dropped.
async function showLayoutGuide(kind, name, view) {
  if (!view || typeof view !== 'object') return;
  const gen = ++guideGen;
  guideShown = { kind, name, view };
  syncGuideControls();
  guideWatch ??= setInterval(watchGuide, GUIDE_WATCH_MS);
  const w = canvasW;
  const h = canvasH;
  let rgbaB64;
  try {
    rgbaB64 = canvasRgbaB64(await drawGuide(view, w, h));
  } catch (err) {
    console.warn('guide drawing', err);
    return;
  }
  if (gen !== guideGen) return;
  await invokeInOrder('set_layout_guide_pixels', { rgbaB64, width: w, height: h });
}

function hideLayoutGuide() {
  guideGen++;
  guideShown = null;
  clearInterval(guideWatch);
  guideWatch = null;
  syncGuideControls();
  return invokeInOrder('clear_layout_guide', {});
}

// Leaving the room, or a mode the guide's kind does not belong to, takes the guide away.
function watchGuide() {
  if (!guideShown) return;
  if (!joinedRoom || (guideShown.kind === 'b') !== modeB) hideLayoutGuide();
}

// Asked by the stage when a drag ends: the place whose area holds the layer's centre, the nearest
// centre winning.
function snapToGuide(rect) {
  if (!guideShown || !$('guideSnap').checked) return rect;
  const cx = rect.x + rect.w / 2;
  const cy = rect.y + rect.h / 2;
  let best = null;
  let bestD = Infinity;
  for (const sl of guideSlots(guideShown.view)) {
    const r = slotRect(sl);
    if (!r || cx < r.x || cx > r.x + r.w || cy < r.y || cy > r.y + r.h) continue;
    const d = Math.hypot(r.x + r.w / 2 - cx, r.y + r.h / 2 - cy);
    if (d < bestD) { bestD = d; best = r; }
  }
  return best ? { ...best } : rect;
}

// After a preset is applied: the guide shows exactly while a place has nobody.
function guideAfterApply(kind, name, view) {
  if (guideHasUnmatched(view)) {
    showToast(t('guide.toast_unmatched'));
    showLayoutGuide(kind, name, view);
  } else if (guideShown) {
    hideLayoutGuide();
  }
}

function syncGuideControls() {
  $('guideBar').hidden = !guideShown;
}

// The list's guide button is there only when the selected preset has a guide.
let guideAsk = 0;
async function syncPresetGuideButton() {
  const ask = ++guideAsk;
  const name = $('presetList').value;
  const kind = presetKind;
  let view = null;
  if (name && kind) {
    try { view = await invoke('get_preset_guide', { kind, name }); } catch (err) { console.warn('get_preset_guide', err); }
  }
  if (ask === guideAsk) $('presetGuide').hidden = !view;
}

async function showSelectedGuide() {
  const name = $('presetList').value;
  const kind = presetKind;
  if (!name) return;
  try {
    const view = await invoke('get_preset_guide', { kind, name });
    if (view) showLayoutGuide(kind, name, view);
  } catch (err) {
    showToast(String(err));
  }
}

// ---- typed size and gap, acting as their sliders ----
// Each box: its slider, the shown text of a slider value, and a typed percentage as a slider value.
const LOOK_BOXES = [
  { box: 'lookSizeBox', slider: 'lookSize', shown: (v) => String(v), toSlider: (p) => Math.round(p), step: 1 },
  { box: 'lookGapBox', slider: 'lookGap', shown: (v) => (v / 10).toFixed(1), toSlider: (p) => Math.round(p * 10), step: 1 },
];

function paintLookBoxes() {
  for (const b of LOOK_BOXES) {
    const box = $(b.box);
    if (document.activeElement !== box) box.value = b.shown(Number($(b.slider).value));
  }
}

function setLookSlider(b, value) {
  const slider = $(b.slider);
  const v = Math.min(Number(slider.max), Math.max(Number(slider.min), value));
  slider.value = String(v);
  sendAppearance();
}

function commitLookBox(b) {
  const box = $(b.box);
  const text = box.value.replace('%', '').trim();
  const typed = text === '' ? NaN : Number(text);
  if (Number.isFinite(typed)) setLookSlider(b, b.toSlider(typed));
  box.value = b.shown(Number($(b.slider).value));
}

// ---- direction and align ----
let lookDir = 'selfH';
let lookDirSeen = null;

function paintDirection() {
  for (const btn of document.querySelectorAll('.dir-btn')) btn.classList.toggle('on', btn.dataset.dir === lookDir);
}

async function alignDirection() {
  if (editFrozen) { showToast(t(MANAGED_TOAST)); return; }
  try {
    await invoke('apply_template', { name: lookDir });
  } catch (err) {
    showToast(String(err));
  }
  refreshRoom();
}

// ---- corner radius and speaking effects for every layer ----
function eachLayerInOrder(command, argsOf) {
  const n = layers.length;
  return runInOrder(async () => {
    for (let idx = 0; idx < n; idx++) await invoke(command, { idx, ...argsOf(idx) });
  });
}

function syncLookAll(s) {
  const all = Array.isArray(s.layers) ? s.layers : [];
  // Only a new direction in the program replaces the one lit here, not yet aligned.
  if (s.app_template !== lookDirSeen) {
    lookDirSeen = s.app_template;
    if (s.app_template === 'selfH' || s.app_template === 'selfV') lookDir = s.app_template;
  }
  paintDirection();
  paintLookBoxes();
  const circle = lookShape() === 'circle';
  $('lookRadius').disabled = circle;
  if (document.activeElement !== $('lookRadius') && all.length) {
    const r = Math.round(Math.max(...all.map((l) => Number(l.border_radius) || 0)));
    $('lookRadius').value = String(r);
    $('lookRadiusOut').textContent = String(r);
  }
  $('lookBounce').checked = all.length > 0 && all.every((l) => !!l.bounce_on_speak);
  $('lookSpeakGlow').checked = all.length > 0 && all.every((l) => !!l.speak_shift);
}

function wireGuideAndLook() {
  $('guideHide').addEventListener('click', () => hideLayoutGuide());
  $('presetGuide').addEventListener('click', showSelectedGuide);
  $('presetList').addEventListener('change', syncPresetGuideButton);
  for (const b of LOOK_BOXES) {
    const box = $(b.box);
    box.addEventListener('keydown', (ev) => { if (ev.key === 'Enter') { ev.preventDefault(); commitLookBox(b); } });
    box.addEventListener('blur', () => commitLookBox(b));
    $(b.slider).addEventListener('input', paintLookBoxes);
  }
  for (const btn of document.querySelectorAll('.look-step')) {
    const b = LOOK_BOXES.find((x) => x.box === btn.dataset.box);
    btn.addEventListener('click', () => {
      setLookSlider(b, Number($(b.slider).value) + Number(btn.dataset.sign) * b.step);
      paintLookBoxes();
    });
  }
  for (const btn of document.querySelectorAll('.dir-btn')) {
    btn.addEventListener('click', () => {
      lookDir = btn.dataset.dir;
      paintDirection();
      if (modeB) alignDirection();
    });
  }
  $('dirAlign').addEventListener('click', alignDirection);
  for (const btn of document.querySelectorAll('.look-shape')) {
    btn.addEventListener('click', () => { $('lookRadius').disabled = lookShape() === 'circle'; });
  }
  $('lookRadius').addEventListener('input', () => {
    const r = Number($('lookRadius').value);
    $('lookRadiusOut').textContent = String(r);
    eachLayerInOrder('set_layer_border_radius', () => ({ r }));
  });
  $('lookBounce').addEventListener('change', () => {
    const on = $('lookBounce').checked;
    eachLayerInOrder('set_layer_bounce', () => ({ on })).then(refreshRoom);
  });
  $('lookSpeakGlow').addEventListener('change', () => {
    const on = $('lookSpeakGlow').checked;
    eachLayerInOrder('set_layer_speak_shift', () => ({ on })).then(refreshRoom);
  });
  const prevHook = onLangChange;
  onLangChange = () => {
    prevHook();
    if (guideShown) showLayoutGuide(guideShown.kind, guideShown.name, guideShown.view);
  };
  paintDirection();
  paintLookBoxes();
}
