// The room screen's settings and host tools outside the stage: output size and rate, sending rate
// and quality, voice sensitivity, the host's frame-rate cap, room and compose locks, arrange mode,
// modes A and B, the participants strip with the host hand-over, and the kick section.

const DEFAULT_VAD = 0.04;

// A failed setting shows the program's reason (a value it could not save holds for this run only).
function sendSetting(command, args, toastKey) {
  return invoke(command, args).then(() => { if (toastKey) showToast(t(toastKey)); }, (err) => {
    logFail(command)(err);
    showToast(String(err));
  });
}

function peerIdOf(l) { return l.name.slice('peer:'.length); }
function selectedPeer() {
  const l = selected >= 0 ? layers[selected] : null;
  return l && isPeerLayer(l) ? peerIdOf(l) : null;
}

// Selects keep the user's choice while it has the focus; otherwise they follow the program.
function showValue(id, value) {
  const el = $(id);
  if (document.activeElement !== el && value !== undefined && value !== null) el.value = String(value);
}

function syncRoomControls(s) {
  document.body.classList.toggle('host', isHost);
  followRoomBgRole();
  const roomLock = $('roomLockBtn');
  roomLock.textContent = t(s.room_locked ? 'room.lock_locked' : 'room.lock_open');
  roomLock.classList.toggle('locked', !!s.room_locked);
  const compose = $('composeLockBtn');
  compose.classList.toggle('locked', !!s.compose_locked);
  compose.textContent = t(s.compose_locked ? 'modea.unlock_compose' : 'modea.lock_compose');
  for (const b of document.querySelectorAll('.arrange-btn')) b.classList.toggle('on', b.dataset.mode === s.arrange_mode);
  $('modeABtn').classList.toggle('on', !modeB && (shareAb || !shareOn));
  $('modeBBtn').classList.toggle('on', modeB);
  if (s.canvas_selected_w > 0) showValue('outRes', `${s.canvas_selected_w}x${s.canvas_selected_h}`);
  showValue('outFps', s.output_fps);
  showValue('sendFps', s.publish_fps);
  showValue('sendQuality', s.publish_bitrate_kbps);
  const cap = Number(s.host_fps_cap) || 60;
  showValue('hostFpsCap', cap);
  if (document.activeElement !== $('vadSlider')) {
    const v = typeof s.vad_threshold === 'number' ? s.vad_threshold : DEFAULT_VAD;
    $('vadSlider').value = String(Math.min(20, Math.max(1, Math.round(v * 100))));
  }
  syncKickSection();
  syncStreamMode(s);
  renderPeerStrip(s);
}

// Shown to the host while a peer's layer is selected.
function syncKickSection() {
  $('secKick').hidden = !isHost || selectedPeer() === null;
}

// Everyone the room lists, whether or not their picture is on the stage; for the host each entry
// carries the hand-over and the kick. Rebuilt only when what it shows changed, so a refresh never
// takes a button from under a click.
let peerStripShown = '';
function renderPeerStrip(s) {
  const members = Array.isArray(s.members) ? s.members : [];
  const layerName = new Map(layers.filter(isPeerLayer).map((l) => [peerIdOf(l), l.display_name]));
  const peers = members.map((m) => {
    const id = String(m.id);
    return { id, label: m.name || layerName.get(id) || id.slice(0, 8) };
  });
  const shown = JSON.stringify([currentLang, isHost, s.host_id, peers]);
  if (shown === peerStripShown) return;
  peerStripShown = shown;
  $('peerCount').textContent = `${peers.length + 1} ${t('room.peers_unit')}`;
  const list = $('peerList');
  list.replaceChildren();
  const entry = (label, isHostEntry) => {
    const li = document.createElement('li');
    li.classList.toggle('host', isHostEntry);
    const name = document.createElement('span');
    name.textContent = label;
    li.appendChild(name);
    list.appendChild(li);
    return li;
  };
  const button = (className, text, title, onClick) => {
    const btn = document.createElement('button');
    btn.type = 'button';
    btn.className = className;
    btn.textContent = text;
    if (title) btn.title = title;
    btn.addEventListener('click', onClick);
    return btn;
  };
  entry(t('zediz.peers.you'), isHost);
  for (const { id, label } of peers) {
    const li = entry(label, s.host_id !== null && String(s.host_id) === id);
    li.dataset.peer = id;
    if (!isHost) continue;
    li.appendChild(button('transfer-btn ghost', t('room.transfer_btn'), t('zediz.peers.transfer_title'), () => {
      if (!window.confirm(tf('zediz.peers.transfer_confirm', { name: label }))) return;
      invoke('transfer_host', { target: id }).then(refreshRoom,
        async (err) => showToast((await localNotice(String(err))).text));
    }));
    // Two steps, so that a slip of the pointer removes nobody.
    const menu = document.createElement('span');
    menu.className = 'kick-menu';
    menu.hidden = true;
    for (const [key, duration] of [['room.kick_5min', 300], ['room.kick_forever', -1]]) {
      const b = button('danger', t(key), '', () => {
        menu.hidden = true;
        kickPeer(id, duration);
      });
      b.dataset.duration = String(duration);
      menu.appendChild(b);
    }
    li.appendChild(button('kick-btn ghost', t('zediz.sidebar.kick_btn'), t('room.kick_menu_title'), () => {
      menu.hidden = !menu.hidden;
    }));
    li.appendChild(menu);
  }
}

// The locks are read fresh so that a second host tool or a stale page can't invert them.
async function toggleFromState(field, command) {
  try {
    const s = await invoke('get_state');
    await invoke(command, { locked: !s[field] });
  } catch (err) {
    showToast(String(err));
  }
  refreshRoom();
}

function kickPeer(target, duration) {
  invoke('kick_peer', { target, duration }).then(refreshRoom, (err) => showToast(String(err)));
}

function kick(duration) {
  const target = selectedPeer();
  if (target !== null) kickPeer(target, duration);
}

async function setMode(b) {
  try {
    if (!shareAb && shareOn) await invoke('set_share_mode', { on: false });
    await invoke('set_mode', { modeB: b });
  } catch (err) {
    showToast(String(err));
  }
  refreshRoom();
}

function wireRoomControls() {
  $('roomLockBtn').addEventListener('click', () => toggleFromState('room_locked', 'toggle_room_lock'));
  $('composeLockBtn').addEventListener('click', () => toggleFromState('compose_locked', 'toggle_compose_lock'));
  for (const b of document.querySelectorAll('.arrange-btn')) {
    b.addEventListener('click', () => invoke('set_arrange_mode', { mode: b.dataset.mode }).then(refreshRoom, shownFailure('set_arrange_mode')));
  }
  $('modeABtn').addEventListener('click', () => setMode(false));
  $('modeBBtn').addEventListener('click', () => setMode(true));
  $('outRes').addEventListener('change', () => {
    const [w, h] = $('outRes').value.split('x').map(Number);
    sendSetting('set_canvas_resolution', { w, h }, 'zediz.toast.res_changed');
  });
  $('outFps').addEventListener('change', () => sendSetting('set_output_fps', { fps: Number($('outFps').value) }, 'zediz.toast.out_fps_changed'));
  $('sendFps').addEventListener('change', () => sendSetting('set_publish_fps', { fps: Number($('sendFps').value) }, 'zediz.toast.fps_changed'));
  $('sendQuality').addEventListener('change', () => sendSetting('set_publish_bitrate', { kbps: Number($('sendQuality').value) }, 'zediz.toast.bitrate_changed'));
  $('hostFpsCap').addEventListener('change', () => sendSetting('set_host_fps_cap', { cap: Number($('hostFpsCap').value) || 60 }));
  $('vadSlider').addEventListener('change', () => sendSetting('set_vad_threshold', { v: Number($('vadSlider').value) / 100 }));
  $('kick5Btn').addEventListener('click', () => kick(300));
  $('kickPermBtn').addEventListener('click', () => kick(-1));
  wireStreamMode();
}

// ---- stream mode: a native window shows the canvas over the stage, so the page takes no edits ----
const STREAM_WATCH_MS = 300;
const STREAM_FLASH_MS = 3000;
const STREAM_HOWTO_FIRST_MS = 8000;
const STREAM_HOWTO_HELP_MS = 10000;
let streamWatch = null;
let streamWatchBusy = false;
let streamClicks = 0;
let streamRate = null;
let streamHowtoShown = false;
let streamFlashTimer = null;

function syncStreamMode(s) {
  const on = !!s.stream_mode;
  const btn = $('streamBtn');
  btn.textContent = t(on ? 'zediz.stream.btn_on' : 'zediz.stream.btn');
  btn.classList.toggle('on', on);
  $('streamBanner').hidden = !on;
  if (on && streamWatch === null) {
    // Clicks made before this page saw the mode are not the user's fault now.
    streamClicks = Number(s.stream_view_clicks) || 0;
    streamRate = null;
    streamWatch = setInterval(watchStreamView, STREAM_WATCH_MS);
  } else if (!on && streamWatch !== null) {
    clearInterval(streamWatch);
    streamWatch = null;
  }
}

function flashStreamBanner() {
  const banner = $('streamBanner');
  banner.hidden = false;
  banner.classList.add('flash');
  clearTimeout(streamFlashTimer);
  streamFlashTimer = setTimeout(() => banner.classList.remove('flash'), STREAM_FLASH_MS);
}

async function watchStreamView() {
  if (streamWatchBusy || !joinedRoom) return;
  streamWatchBusy = true;
  try {
    const s = await invoke('get_state');
    if (!s.stream_mode) { syncStreamMode(s); return; }
    const clicks = Number(s.stream_view_clicks) || 0;
    if (clicks > streamClicks) flashStreamBanner();
    streamClicks = clicks;
    const presents = Number(s.stream_view_presents) || 0;
    const now = performance.now();
    if (streamRate === null) streamRate = { presents, at: now };
    else if (now - streamRate.at >= 1000) {
      const fps = Math.round(((presents - streamRate.presents) * 1000) / (now - streamRate.at));
      $('fpsStatus').textContent = tf('zediz.stream.fps', { fps });
      streamRate = { presents, at: now };
    }
  } catch (err) {
    console.warn('stream watch', err);
  } finally {
    streamWatchBusy = false;
  }
}

async function setStreamMode(on) {
  try {
    await invoke('set_stream_mode', { on });
  } catch (err) {
    // The program refuses only when it composes without the GPU.
    console.warn('set_stream_mode', err);
    showToast(t('zediz.stream.no_gpu'));
    return;
  }
  if (on && !streamHowtoShown) {
    streamHowtoShown = true;
    showToast(t(streamHowtoKey()), STREAM_HOWTO_FIRST_MS);
  }
  try {
    applyState(await invoke('get_state'));
  } catch (err) {
    console.warn('get_state', err);
  }
}

// The stream view is a native window; a browser page only freezes its stage.
function streamHowtoKey() {
  return window.inBrowserShell ? 'zediz.stream.howto_browser' : 'zediz.stream.howto';
}

function wireStreamMode() {
  $('streamBtn').addEventListener('click', () => setStreamMode(!document.body.classList.contains('stream-mode')));
  $('streamReleaseBtn').addEventListener('click', () => setStreamMode(false));
  $('streamHelpBtn').addEventListener('click', () => showToast(t(streamHowtoKey()), STREAM_HOWTO_HELP_MS));
}
