// Choosing what the own avatar shows: nothing, a monitor, a window, a camera (with or without the
// background cut out), a picture, or a Spout2 sender. The lists come from the program each time
// the picker opens them.

const IMAGE_LONG_SIDE = 2048;
const SAVED_IMAGE_LONG_SIDE = 512;
const B64_CHUNK = 32768;

// Straight-alpha RGBA rows of a canvas, base64 in chunks so no call gets a huge argument list.
function canvasRgbaB64(canvas) {
  const data = canvas.getContext('2d').getImageData(0, 0, canvas.width, canvas.height).data;
  let bin = '';
  for (let i = 0; i < data.length; i += B64_CHUNK) bin += String.fromCharCode.apply(null, data.subarray(i, i + B64_CHUNK));
  return btoa(bin);
}

// A picture drawn on a canvas whose long side is at most `longSide`.
function fitCanvas(source, w, h, longSide) {
  const scale = Math.min(1, longSide / Math.max(w, h));
  const c = document.createElement('canvas');
  c.width = Math.max(1, Math.round(w * scale));
  c.height = Math.max(1, Math.round(h * scale));
  c.getContext('2d').drawImage(source, 0, 0, c.width, c.height);
  return c;
}

// A source set in this process outlives leaving a room; its layer comes back only after entering.
// The kind of that source, or null. Leaving forgets a camera, monitor or window, so the next room
// asks again; its capture may still be running then, which is no choice for that room.
let avatarLive = null;
let captureForgotten = false;

function markAvatarLive(kind) {
  avatarLive = kind;
  captureForgotten = false;
}

function forgetCaptureAvatar() {
  if (!['camera', 'monitor', 'window'].includes(avatarLive)) return;
  avatarLive = null;
  captureForgotten = true;
}

function rememberAvatar(kind, name, cutout) {
  try {
    localStorage.setItem('mirun-avatar-last', JSON.stringify(cutout === undefined ? { kind, name } : { kind, name, cutout }));
  } catch (_) {}
}

function closeSourcePicker() {
  $('avatarSrcBtn').classList.remove('hint');
  $('srcPicker').hidden = true;
  $('srcList').replaceChildren();
  hidePickerExtras();
}

async function setAvatarSource(kind, value, remember) {
  try {
    await invoke('set_capture_source', { kind, value });
  } catch (err) {
    showToast(String(err));
    return false;
  }
  markAvatarLive(kind !== 'off' && kind !== 'none' ? kind : null);
  if (remember) rememberAvatar(remember.kind, remember.name, remember.cutout);
  closeSourcePicker();
  refreshRoom();
  return true;
}

// One button per entry; `pick` gets the entry and its index.
function showSourceList(entries, pick) {
  const list = $('srcList');
  list.replaceChildren();
  entries.forEach((label, i) => {
    const b = document.createElement('button');
    b.type = 'button';
    b.className = 'src-entry';
    b.textContent = label;
    b.addEventListener('click', () => pick(label, i));
    list.appendChild(b);
  });
}

async function listOf(command) {
  try {
    const v = await invoke(command);
    return Array.isArray(v) ? v.map(String) : [];
  } catch (err) {
    console.warn(command, err);
    return [];
  }
}

// Labels start with the device's index ("1: 1920x1080 (…)", "0: Fake Camera").
function indexOfLabel(label, i) {
  const m = /^(\d+):/.exec(label);
  return m ? m[1] : String(i);
}

async function chooseMonitor() {
  const monitors = await listOf('list_capture_monitors');
  const pick = (label, i) => setAvatarSource('monitor', String(i), { kind: 'monitor', name: label });
  if (monitors.length <= 1) return pick(monitors[0] || '', 0);
  showSourceList(monitors, pick);
}

async function chooseWindow() {
  const windows = await listOf('list_capture_windows');
  if (windows.length === 0) { showToast(t('zediz.toast.no_windows')); return; }
  showSourceList(windows, async (title) => {
    if (await setAvatarSource('window', title, { kind: 'window', name: title })) trimDecision(false, title).catch(logFail('trim decision'));
  });
}

// A cut-out that could not start is announced once and switched off; the plain camera stays. It
// is announced again only after the user has switched it on anew.
let cutoutFailAnnounced = false;
function syncCutoutFailure(s) {
  if (s.camera_cutout && !s.camera_cutout_failed) cutoutFailAnnounced = false;
  if (!s.camera_cutout_failed || cutoutFailAnnounced) return;
  cutoutFailAnnounced = true;
  showToast(t('camcut.failed'));
  storeSet('mirun-camcut', '0');
  sendDirect('set_camera_cutout', { on: false });
}

async function chooseCamera(cutout) {
  const cameras = await listOf('list_capture_cameras');
  if (cameras.length === 0) { showToast(t('zediz.toast.no_camera')); return; }
  const pick = async (label, i) => {
    try {
      await invoke('set_camera_cutout', { on: cutout });
      localStorage.setItem('mirun-camcut', cutout ? '1' : '0');
    } catch (err) {
      console.warn('set_camera_cutout', err);
    }
    setAvatarSource('camera', indexOfLabel(label, i), { kind: 'camera', name: label, cutout });
  };
  if (cameras.length === 1) return pick(cameras[0], 0);
  showSourceList(cameras, pick);
}

async function chooseSpout() {
  const senders = await listOf('list_spout_senders');
  const pick = (name) => setAvatarSource('spout', name, { kind: 'spout', name });
  if (senders.length === 0) {
    await setAvatarSource('none', null, { kind: 'spout', name: '' });
    showToast(t('zediz.toast.no_spout'));
    return;
  }
  if (senders.length === 1) return pick(senders[0]);
  showSourceList([t('zediz.picker.spout_any'), ...senders], (name, i) => (i === 0 ? setAvatarSource('none', null, { kind: 'spout', name: '' }) : pick(name)));
}

// A picture of the allowed types, decoded by the browser and handed over as pixels; a smaller
// copy is kept by the program for the picker's "previous image".
// A picture file decoded by the browser, or null once the user was told it could not be.
async function fileBitmap(file) {
  try {
    return await createImageBitmap(file);
  } catch (_) {
    showToast(t('roomitem.fail_decode'));
    return null;
  }
}

// A canvas's pixels handed to `command`; false once its refusal was shown.
async function sendCanvasPixels(command, c) {
  try {
    return await invoke(command, { rgbaB64: canvasRgbaB64(c), width: c.width, height: c.height }) ?? true;
  } catch (err) {
    showToast(String(err));
    return false;
  }
}

async function chooseImageFile(file) {
  if (!file || !/^image\/(png|jpeg|gif|webp|bmp)$/.test(file.type)) { showToast(t('roomitem.fail_type')); return; }
  const bitmap = await fileBitmap(file);
  if (!bitmap) return;
  const full = fitCanvas(bitmap, bitmap.width, bitmap.height, IMAGE_LONG_SIDE);
  const small = fitCanvas(bitmap, bitmap.width, bitmap.height, SAVED_IMAGE_LONG_SIDE);
  bitmap.close();
  if (!(await sendCanvasPixels('set_image_source', full))) return;
  let dataUrl = small.toDataURL('image/webp', 0.9);
  if (!dataUrl.startsWith('data:image/webp')) dataUrl = small.toDataURL('image/png');
  markAvatarLive('image');
  invoke('save_avatar_image', { dataUrl }).catch((err) => {
    logFail('save_avatar_image')(err);
    showToast(String(err));
  });
  rememberAvatar('image', file.name);
  closeSourcePicker();
  refreshRoom();
}

function rememberedAvatar() {
  try {
    const v = JSON.parse(localStorage.getItem('mirun-avatar-last') || 'null');
    return v && typeof v.kind === 'string' ? v : null;
  } catch (_) {
    return null;
  }
}

// On entering a room: a source still live from before is kept; a single Spout2 sender is taken
// when nothing else was chosen last time; otherwise the user is asked.
async function startAvatarChoice() {
  if (avatarLive) return;
  const senders = await listOf('list_spout_senders');
  const last = rememberedAvatar();
  // While nothing is chosen every sender is already shown, which is no choice yet.
  if (senders.length === 1 && (!last || last.kind === 'spout')) {
    if (await setAvatarSource('spout', senders[0], { kind: 'spout', name: senders[0] })) {
      showToast(tf('zediz.picker.spout_applied', { name: senders[0] }));
    }
    return;
  }
  // After a capture was forgotten at leave nothing is chosen: the program then shows every Spout
  // sender there is, and a capture still ending belongs to the room left.
  const unchosen = (l) => captureForgotten && (l.name === OWN_CAPTURE_LAYER || l.kind === 'spout');
  if (layers.some((l) => isOwnAvatarLayer(l) && !unchosen(l))) return;
  if (!joinedRoom || document.body.classList.contains('stream-mode')) return;
  $('avatarSrcBtn').classList.add('hint');
  if ($('srcPicker').hidden) openSourcePicker();
}

function openSourcePicker() {
  const last = rememberedAvatar();
  for (const b of document.querySelectorAll('.src-kind')) {
    const kind = b.dataset.kind === 'cutout' ? 'camera' : b.dataset.kind;
    const previous = !!last && last.kind === kind && (kind !== 'camera' || !!last.cutout === (b.dataset.kind === 'cutout'));
    b.classList.toggle('previous', previous);
    if (previous) b.title = t('zediz.picker.last_badge');
    else b.removeAttribute('title');
  }
  $('srcCutoutBtn').hidden = CAPS.camera_cutout === false;
  $('srcList').replaceChildren();
  $('srcPicker').hidden = false;
  showPickerExtras();
}

function wireSourcePicker() {
  $('avatarSrcBtn').addEventListener('click', () => ($('srcPicker').hidden ? openSourcePicker() : closeSourcePicker()));
  $('srcClose').addEventListener('click', closeSourcePicker);
  const kinds = {
    off: () => setAvatarSource('off', null, { kind: 'off', name: '' }),
    monitor: chooseMonitor,
    window: chooseWindow,
    camera: () => chooseCamera(false),
    cutout: () => chooseCamera(true),
    spout: chooseSpout,
    image: () => $('srcImageFile').click(),
  };
  for (const b of document.querySelectorAll('.src-kind')) b.addEventListener('click', () => kinds[b.dataset.kind]());
  $('srcImageFile').addEventListener('change', () => {
    const file = $('srcImageFile').files[0];
    $('srcImageFile').value = '';
    chooseImageFile(file);
  });
}
