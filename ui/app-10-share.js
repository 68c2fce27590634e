// The screen share (mode C): the C button, the screen-share source slot and its one list of
// monitors, windows and cameras, the frame the own avatar takes in the shared picture, the warnings
// of a share that does not reach the room, the title-bar trim decision after a window choice (for
// the avatar as for the shared screen), and the personal arrangement's row and grid of shared
// screens.

const SHARE_STALLED_MS = 8000;
const SHARE_POLL_MS = 200;
const SHARE_POLL_TRIES = 15;

const sleepMs = (ms) => new Promise((r) => setTimeout(r, ms));

let shareEnabled = true;
let shareFrame = { ...SHARE_FRAME_DEFAULT, size: Math.round(SHARE_FRAME_DEFAULT.size * 100) };
let shareSourceName = '';
let shareWarnedComposite = false;
let shareWasStalled = false;

// ---- after every refresh ----
function syncShare(s) {
  const share = s.share || {};
  shareEnabled = share.enabled !== false;
  const modeC = $('modeCBtn');
  modeC.hidden = !shareEnabled;
  modeC.classList.toggle('on', shareOn);
  $('shareRow').hidden = !shareEnabled || !(shareAb || shareOn);
  $('shareFrame').hidden = !shareOn;
  document.body.classList.toggle('mode-c', shareOn);

  // Each warning once per occurrence: again only after the condition has cleared.
  const notComposed = shareOn && share.composite_ready === false;
  if (notComposed && !shareWarnedComposite) showToast(t('room.share_not_composed'));
  shareWarnedComposite = notComposed;
  const stalled = !!share.game_stalled;
  if (stalled && !shareWasStalled) showToast(t('room.share_fullscreen_stalled'), SHARE_STALLED_MS);
  shareWasStalled = stalled;

  if (share.game_layer === false) shareSourceName = '';
  paintShareSource();
  restoreShareFrame();

  // The personal arrangement lays the room's shared screens out in a row or a grid.
  $('bShareTpls').hidden = !shareEnabled || !(shareOn || sharerIds.length > 0);
  for (const b of document.querySelectorAll('.b-share-tpl')) b.classList.toggle('on', modeB && s.app_template === b.dataset.tpl);
}

async function applyBShareTemplate(name) {
  if (!modeB) return;
  await invoke('apply_template', { name }).catch((err) => showToast(String(err)));
  refreshRoom();
}

function paintShareSource() {
  $('shareSrcLabel').textContent = shareSourceName ? tf('room.share_src_cur', { name: shareSourceName }) : '--';
}

// The frame the program holds (the popup's reading of it); the size stays the user's while dragged.
function restoreShareFrame() {
  const f = currentShareFrame();
  shareFrame.pos = f.pos;
  shareFrame.shape = f.shape;
  if (document.activeElement !== $('shareSize')) shareFrame.size = Math.round(f.size * 100);
  paintShareFrame();
}

function paintShareFrame() {
  for (const b of document.querySelectorAll('.share-pos')) b.classList.toggle('on', b.dataset.pos === shareFrame.pos);
  for (const b of document.querySelectorAll('.share-shape')) b.classList.toggle('on', b.dataset.shape === shareFrame.shape);
  const slider = $('shareSize');
  if (document.activeElement !== slider) slider.value = String(shareFrame.size);
  $('shareSizeOut').textContent = `${slider.value}%`;
}

function sendShareFrame() {
  paintShareFrame();
  invokeInOrder('set_share_avatar_rect', { pos: shareFrame.pos, size: shareFrame.size / 100, shape: shareFrame.shape });
}

// ---- starting and ending ----
async function startShareC() {
  try {
    await invoke('set_mode', { modeB: false });
  } catch (err) {
    showToast(String(err));
    refreshRoom();
    return;
  }
  await startShare(true);
  refreshRoom();
}

// Where the share runs across A and B, C is its switch: on (asking for a screen when none is
// chosen) and off again, the mode staying as it is.
async function switchShareC() {
  if (!shareAb) return startShareC();
  if (!shareOn) await startShare(true);
  else await invoke('set_share_mode', { on: false }).catch((err) => showToast(String(err)));
  refreshRoom();
}

// Without a screen to share the user is asked for one, then the share is tried once more.
async function startShare(askForSource) {
  try {
    await invoke('set_share_mode', { on: true });
    return true;
  } catch (err) {
    const text = String(err);
    if (askForSource && text.includes('no game source')) {
      if (await chooseShareSource()) return startShare(false);
      return false;
    }
    showToast(tf('room.share_start_failed', { error: text }));
    return false;
  }
}

// ---- the screen-share source choice ----
let shareChoiceDone = null;

async function shareSourceEntries() {
  const [monitors, windows, cameras] = await Promise.all(
    ['list_capture_monitors', 'list_capture_windows', 'list_capture_cameras'].map(listOf));
  return [
    ...monitors.map((label, i) => ({ kind: 'monitor', value: String(i), label, tag: t('room.capture') })),
    ...windows.map((title) => ({ kind: 'window', value: title, label: title, tag: t('zediz.picker.src_window') })),
    ...cameras.map((label, i) => ({ kind: 'camera', value: indexOfLabel(label, i), label, tag: t('room.camera') })),
  ];
}

// Resolves true once a source was set and its layer exists, false otherwise (closed, none, failed).
async function chooseShareSource() {
  closeShareSourceChoice(false);
  const entries = await shareSourceEntries();
  const list = $('shareSrcList');
  list.replaceChildren();
  const add = (text, pick, data) => {
    const b = document.createElement('button');
    b.type = 'button';
    b.className = 'src-entry share-entry';
    b.textContent = text;
    Object.assign(b.dataset, data);
    b.addEventListener('click', pick);
    list.appendChild(b);
  };
  add(t('room.share_none'), () => { closeShareSourceChoice(false); shareNone(); }, { kind: 'none' });
  for (const e of entries) {
    add(`${e.tag}: ${e.label}`, async () => {
      const done = shareChoiceDone;
      shareChoiceDone = null;
      $('shareSrcPicker').hidden = true;
      const ok = await setShareSource(e);
      if (done) done(ok);
    }, { kind: e.kind, value: e.value });
  }
  $('shareSrcPicker').hidden = false;
  return new Promise((resolve) => { shareChoiceDone = resolve; });
}

function closeShareSourceChoice(result) {
  $('shareSrcPicker').hidden = true;
  $('shareSrcList').replaceChildren();
  const done = shareChoiceDone;
  shareChoiceDone = null;
  if (done) done(result);
}

async function setShareSource(e) {
  try {
    await invoke('set_game_source', { kind: e.kind, value: e.value });
  } catch (err) {
    console.warn('set_game_source', err);
    showToast(String(err));
    return false;
  }
  if (e.kind === 'window') trimDecision(true, e.label).catch(logFail('trim decision'));
  let s = null;
  for (let i = 0; i < SHARE_POLL_TRIES; i++) {
    await sleepMs(SHARE_POLL_MS);
    try {
      s = await invoke('get_state');
    } catch (err) {
      console.warn('get_state', err);
      continue;
    }
    if (s.share && s.share.game_layer === true) break;
    s = null;
  }
  if (!s) {
    showToast(t('room.share_no_game_layer'));
    refreshRoom();
    return false;
  }
  shareSourceName = e.label;
  if (s.share.ab && !s.share.on) await startShare(false);
  refreshRoom();
  return true;
}

async function shareNone() {
  try {
    await invoke('set_game_source', { kind: 'none', value: null });
    if (shareOn) await invoke('set_share_mode', { on: false });
  } catch (err) {
    showToast(String(err));
  }
  shareSourceName = '';
  paintShareSource();
  refreshRoom();
}

// ---- the title-bar trim decision ----
// The program trims a window's title bar itself when it can; otherwise it asks, once, for the user's
// choice, which the page picks up by polling for a short while after the window was chosen.
async function trimDecision(game, title) {
  const take = game ? 'take_game_trim_manual_request' : 'take_trim_manual_request';
  for (let i = 0; i < SHARE_POLL_TRIES; i++) {
    await sleepMs(SHARE_POLL_MS);
    let asked = false;
    try {
      asked = (await invoke(take)) === true;
    } catch (err) {
      console.warn(take, err);
    }
    if (!asked) continue;
    const topPx = await openTrimPicker();
    if (topPx === null) return;
    try {
      await invoke(game ? 'set_game_source_trim_top' : 'set_selected_source_trim_top', { topPx });
      showToast(tf('room.trim_applied', { name: title }));
    } catch (err) {
      console.warn('trim top', err);
      showToast(t('room.trim_failed'));
    }
    refreshRoom();
    return;
  }
}

let trimPickerDone = null;
function openTrimPicker() {
  closeTrimPicker(null);
  const none = document.querySelector('input[name="trimPreset"][value="0"]');
  none.checked = true;
  $('trimPicker').hidden = false;
  return new Promise((resolve) => { trimPickerDone = resolve; });
}

function closeTrimPicker(result) {
  $('trimPicker').hidden = true;
  const done = trimPickerDone;
  trimPickerDone = null;
  if (done) done(result);
}

function wireShare() {
  $('modeCBtn').addEventListener('click', switchShareC);
  for (const b of document.querySelectorAll('.b-share-tpl')) b.addEventListener('click', () => applyBShareTemplate(b.dataset.tpl));
  $('shareSrcBtn').addEventListener('click', () => {
    if ($('shareSrcPicker').hidden) chooseShareSource();
    else closeShareSourceChoice(false);
  });
  $('shareSrcClose').addEventListener('click', () => closeShareSourceChoice(false));
  for (const b of document.querySelectorAll('.share-pos')) {
    b.addEventListener('click', () => { shareFrame.pos = b.dataset.pos; sendShareFrame(); });
  }
  for (const b of document.querySelectorAll('.share-shape')) {
    b.addEventListener('click', () => { shareFrame.shape = b.dataset.shape; sendShareFrame(); });
  }
  $('shareSize').addEventListener('input', () => { shareFrame.size = Number($('shareSize').value); sendShareFrame(); });
  $('trimPickerOk').addEventListener('click', () => {
    const chosen = document.querySelector('input[name="trimPreset"]:checked');
    closeTrimPicker(chosen ? Number(chosen.value) : 0);
  });
  $('trimPickerCancel').addEventListener('click', () => closeTrimPicker(null));
  paintShareFrame();
}
