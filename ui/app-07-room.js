// The room screen: room start, the room refresh, leaving, the header's code and link buttons.

const REFRESH_MS = 2000;

let roomStarted = false;
let roomWired = false;
let logOffered = false;

function applyState(s) {
  lastState = s;
  syncNamecard(s.namecard);
  const selName = selected >= 0 && layers[selected] ? layers[selected].name : null;
  layers = Array.isArray(s.layers) ? s.layers : [];
  selected = selName === null ? -1 : layers.findIndex((l) => l.name === selName);
  myUserId = String(s.my_user_id || '');
  modeB = !!s.mode_b;
  isHost = !!s.is_host;
  const share = s.share || {};
  shareOn = !!share.on;
  shareAb = !!share.ab;
  sharerIds = Array.isArray(share.sharer_ids) ? share.sharer_ids : [];
  if (s.canvas_w > 0 && s.canvas_h > 0) { canvasW = s.canvas_w; canvasH = s.canvas_h; }
  // The grid's bands are sized in canvas pixels, so a new canvas size resizes them.
  if (previewGrid) syncGridBackground();
  editFrozen = !!s.compose_locked || !!s.stream_mode || (!modeB && s.arrange_mode === 'host' && !isHost);
  document.body.classList.toggle('edit-frozen', editFrozen);
  document.body.classList.toggle('stream-mode', !!s.stream_mode);
  const badge = $('roleBadge');
  badge.hidden = !joinedRoom;
  badge.textContent = t(isHost ? 'room.role_host' : 'room.role_guest');
  badge.classList.toggle('host', isHost);
  $('encodeStatus').textContent = s.encode_status || '';
  const own = layers.filter(isOwnAvatarLayer).map(rowLabel);
  $('sourceLabel').textContent = own.length ? own.join(', ') : t('room.no_source');
  renderLayerList();
  syncSelectedControls();
  syncRoomControls(s);
  syncHeaderOutputs(s);
  syncLinkHint();
  syncPresetsAndPhoto(s);
  syncShare(s);
  syncCutoutFailure(s);
  drawOverlay();
  updateRectStatus();
}

// Session ended from the server side, or the user left: back to the entry screen.
function dropRoom() {
  joinedRoom = '';
  closePreview();
  if (shareOn) {
    sendDirect('set_game_source', { kind: 'none' });
    sendDirect('set_share_mode', { on: false });
  }
  forgetCaptureAvatar();
  closeRoomBgDialogs();
  for (const id of ['tplCircleBtn', 'linkBtn']) $(id).classList.remove('hint');
  showEntryScreen();
}

let refreshing = false;
async function refreshRoom() {
  if (!joinedRoom || stageBusy() || refreshing) return;
  refreshing = true;
  try {
    const notice = await invoke('take_session_notice');
    if (typeof notice === 'string' && notice !== '') {
      const { key, text } = await localNotice(notice);
      const refused = DOOR_REFUSALS.includes(key);
      showToast(text);
      dropRoom();
      // Turned away at the door: the entry screen keeps saying why, in the language shown.
      if (refused) showKeyed($('entryError'), key);
      return;
    }
    const toast = await invoke('take_toast_notice');
    if (typeof toast === 'string' && toast !== '') {
      const sticky = toast.startsWith('[sticky]');
      const { text } = await localNotice(sticky ? toast.slice('[sticky]'.length) : toast);
      showToast(text, sticky ? 0 : undefined);
    }
    const s = await invoke('get_state');
    // A drag that started while the answer was on its way holds newer values.
    if (joinedRoom && !stageBusy()) applyState(s);
  } catch (err) {
    console.warn('room refresh', err);
  } finally {
    refreshing = false;
  }
}

async function roomStart() {
  try {
    const s = await invoke('get_state');
    applyState(s);
    fitStage();
    connectPreview(s.preview_port, s.preview_token);
    startAvatarChoice().catch(logFail('avatar choice'));
    startHeaderRoom();
    if (!roomStarted) {
      roomStarted = true;
      setInterval(refreshRoom, REFRESH_MS);
    }
  } catch (err) {
    console.warn('room start', err);
  }
  if (!roomWired) {
    roomWired = true;
    $('leaveBtn').addEventListener('click', leaveRoom);
    $('codeBtn').addEventListener('click', copyCode);
    $('linkBtn').addEventListener('click', copyLink);
    for (const id of ['tplCircleBtn', 'linkBtn']) $(id).addEventListener('click', () => $(id).classList.remove('hint'));
  }
  $('codeBtn').textContent = joinedRoom;
  lightRoomHints();
}

// ---- hints on entering: the circle template for a while, the invite link once for a host ----
const HINT_MS = 300000;
let roomEnteredAt = 0;
let linkHinted = false;
let hintTimer = null;

function lightRoomHints() {
  roomEnteredAt = performance.now();
  linkHinted = false;
  $('tplCircleBtn').classList.add('hint');
  clearTimeout(hintTimer);
  hintTimer = setTimeout(() => {
    $('tplCircleBtn').classList.remove('hint');
    $('linkBtn').classList.remove('hint');
  }, HINT_MS);
}

// The host is often known only a poll or two after entering.
function syncLinkHint() {
  if (!joinedRoom || linkHinted || !isHost || performance.now() - roomEnteredAt > HINT_MS) return;
  linkHinted = true;
  $('linkBtn').classList.add('hint');
}

async function leaveRoom() {
  const btn = $('leaveBtn');
  btn.disabled = true;
  if (joinedRoom && !logOffered) await offerLog();
  try {
    await invoke('leave_room');
    dropRoom();
  } catch (err) {
    console.warn('leave_room', err);
  }
  btn.disabled = false;
}

async function copyText(text) {
  try {
    await navigator.clipboard.writeText(text);
    return true;
  } catch (_) {
    const area = document.createElement('textarea');
    area.value = text;
    area.style.position = 'fixed';
    area.style.opacity = '0';
    document.body.appendChild(area);
    area.select();
    let ok = false;
    try { ok = document.execCommand('copy'); } catch (_) {}
    area.remove();
    return ok;
  }
}

async function copyCode() {
  if (!joinedRoom) { showToast(t('zediz.toast.not_joined')); return; }
  await copyText(joinedRoom);
  showToast(tf('zediz.toast.code_copied', { code: joinedRoom }));
}

// People without the program join in their browser on the room service the program uses.
async function copyLink() {
  if (!joinedRoom) { showToast(t('zediz.toast.not_joined')); return; }
  let base;
  try {
    base = await invoke('get_service_base');
  } catch (err) {
    console.warn('get_service_base', err);
    return;
  }
  const text = `${base}/room/${joinedRoom}\n${t('entry.code_label')}: ${joinedRoom}`;
  if (await copyText(text)) showToast(t('zediz.toast.url_copied'));
  else showToast(text, 0);
}
