// The header's outputs and inputs: the virtual camera, the OBS plug-in banner and its reinstall,
// the microphone list and the session-log upload; the picker's previous picture and its Spout2
// rows; and a picture pasted anywhere with Ctrl+V, which becomes an image layer.

const SPOUT_TOAST_MS = 10000;
const PICKER_SPOUT_MS = 1500;

// ---- virtual camera and the status bar's output text ----
function syncHeaderOutputs(s) {
  // The program may switch the camera off again (no device), so the box always shows its word.
  $('vcamBox').checked = !!s.vcam;
  const w = s.canvas_w || canvasW;
  const h = s.canvas_h || canvasH;
  statusBar.out = { size: `${w}x${h}`, fps: s.output_fps || 30, vcam: !!s.vcam };
  paintStatusBar();
  // The host chose the cap, so only the others need telling why their rate is lower.
  const cap = Number(s.host_fps_cap) || 60;
  $('sendFps').parentElement.title = !isHost && cap < 60
    ? `${t('zediz.header.send_fps_title')} (${t('zediz.header.host_fps_label')} ${cap})` : t('zediz.header.send_fps_title');
}

function setVirtualCamera(on) {
  invoke('set_virtual_camera', { on }).then(refreshRoom, (err) => {
    showToast(String(err));
    refreshRoom();
  });
}

// ---- OBS plug-in ----
async function checkSpoutPrompt() {
  try {
    const s = await invoke('get_spout_status');
    $('spoutBanner').hidden = !(s && s.should_prompt);
  } catch (err) {
    console.warn('get_spout_status', err);
  }
}

async function installSpoutPlugin() {
  $('spoutBanner').hidden = true;
  for (const b of [$('spoutInstall'), $('spoutReinstall')]) b.disabled = true;
  try {
    const done = await invoke('install_spout_plugin');
    showToast(String(done), SPOUT_TOAST_MS);
  } catch (err) {
    showToast(typeof err === 'string' && err !== '' ? err : t('zediz.spout.install_fail'), SPOUT_TOAST_MS);
  } finally {
    for (const b of [$('spoutInstall'), $('spoutReinstall')]) b.disabled = false;
  }
}

// ---- microphone ----
function micOption(value, label, key) {
  const o = document.createElement('option');
  o.value = value;
  if (key) {
    o.dataset.i18n = key;
    o.textContent = t(key);
  } else {
    o.textContent = label;
  }
  return o;
}

// The stored device is chosen again only while the system still lists it.
async function loadMicDevices() {
  const sel = $('micSelect');
  sel.disabled = true;
  sel.replaceChildren(micOption('', '', 'room.mic_loading'));
  const devices = await listOf('list_mic_devices');
  sel.replaceChildren(micOption('', '', 'zediz.header.mic_default'), ...devices.map((d) => micOption(d, d)));
  sel.disabled = false;
  const stored = storeGet('mirun-mic-device');
  if (stored && devices.includes(stored)) {
    sel.value = stored;
    sendDirect('set_mic_device', { device: stored });
  }
}

async function chooseMic() {
  const value = $('micSelect').value;
  try {
    await invoke('set_mic_device', { device: value === '' ? null : value });
  } catch (err) {
    console.warn('set_mic_device', err);
    return;
  }
  storeSet('mirun-mic-device', value === '' ? null : value);
}

// ---- session log ----
// Asks before the log leaves; after a "no" the program sends nothing on its own either.
async function offerLog() {
  logOffered = true;
  if (window.confirm(t('zediz.header.beta_log_confirm'))) {
    invoke('send_beta_log', {}).catch((err) => {
      console.warn('send_beta_log', err);
      showToast(t('zediz.toast.log_failed'));
    });
    return;
  }
  await invoke('decline_log_upload').catch(logFail('decline_log_upload'));
}

function offerSessionLog() {
  if (!joinedRoom) { showToast(t('zediz.toast.not_joined')); return; }
  offerLog();
}

// ---- the avatar picker: the previous picture and one row per Spout2 sender ----
let pickerSpoutTimer = null;
let pickerSpoutShown = '';

async function showPickerExtras() {
  $('srcImageLast').hidden = true;
  renderPickerSpout([]);
  clearInterval(pickerSpoutTimer);
  pickerSpoutTimer = setInterval(readPickerSpout, PICKER_SPOUT_MS);
  readPickerSpout();
  try {
    const url = await invoke('load_avatar_image');
    $('srcImageLast').hidden = !(typeof url === 'string' && url !== '') || $('srcPicker').hidden;
  } catch (err) {
    console.warn('load_avatar_image', err);
  }
}

function hidePickerExtras() {
  clearInterval(pickerSpoutTimer);
  pickerSpoutTimer = null;
}

async function readPickerSpout() {
  if ($('srcPicker').hidden) { hidePickerExtras(); return; }
  renderPickerSpout(await listOf('list_spout_senders'));
}

// A sender that appears while the picker is open is listed, never taken by itself.
function renderPickerSpout(senders) {
  const shown = JSON.stringify(senders);
  if (shown === pickerSpoutShown) return;
  pickerSpoutShown = shown;
  const rows = $('srcSpoutRows');
  rows.replaceChildren(...senders.map((name) => {
    const b = document.createElement('button');
    b.type = 'button';
    b.className = 'src-entry spout-row';
    b.textContent = name;
    b.addEventListener('click', () => setAvatarSource('spout', name, { kind: 'spout', name }));
    return b;
  }));
}

// The kept copy is set again as it is; it is already saved.
async function useLastImage() {
  try {
    const url = await invoke('load_avatar_image');
    const img = await decodePicture(url);
    const c = fitCanvas(img, img.naturalWidth, img.naturalHeight, IMAGE_LONG_SIDE);
    await invoke('set_image_source', { rgbaB64: canvasRgbaB64(c), width: c.width, height: c.height });
  } catch (err) {
    console.warn('previous image', err);
    showToast(t('zediz.toast.source_failed'));
    return;
  }
  markAvatarLive('image');
  rememberAvatar('image', '');
  closeSourcePicker();
  refreshRoom();
}

// ---- Ctrl+V: a picture on the clipboard becomes an image layer ----
async function addPastedImage(file) {
  const bitmap = await fileBitmap(file);
  if (!bitmap) return;
  const c = fitCanvas(bitmap, bitmap.width, bitmap.height, IMAGE_LONG_SIDE);
  bitmap.close();
  if (!(await sendCanvasPixels('add_image_layer', c))) return;
  await refreshRoom();
  showToast(t('zediz.toast.image_added'));
}

function onPaste(ev) {
  if (ev.defaultPrevented || !joinedRoom || typingTarget(ev.target) || typingTarget(document.activeElement)) return;
  const items = [...(ev.clipboardData?.items || [])];
  const item = items.find((i) => i.kind === 'file' && /^image\/(png|jpeg|gif|webp)$/.test(i.type));
  if (!item) {
    if (items.length) showToast(t('zediz.toast.no_clipboard_image'));
    return;
  }
  ev.preventDefault();
  addPastedImage(item.getAsFile());
}

// ---- hooks ----
let headerWired = false;
function startHeaderRoom() {
  if (!headerWired) {
    headerWired = true;
    $('vcamBox').addEventListener('change', () => setVirtualCamera($('vcamBox').checked));
    $('micSelect').addEventListener('change', chooseMic);
    $('spoutReinstall').addEventListener('click', installSpoutPlugin);
    $('logUploadBtn').addEventListener('click', offerSessionLog);
  }
  loadMicDevices();
}

function wireHeader() {
  $('spoutInstall').addEventListener('click', installSpoutPlugin);
  $('spoutLater').addEventListener('click', () => {
    $('spoutBanner').hidden = true;
    sendDirect('dismiss_spout_prompt', {});
  });
  $('srcImageLast').addEventListener('click', useLastImage);
  document.addEventListener('paste', onPaste);
}
