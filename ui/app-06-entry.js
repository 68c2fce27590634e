// The entry screen: name, title and name-card background, creating or joining a room.

const CODE_CHARS = 'ABCDEFGHIJKLMNOPQRSTUVWXYZ23456789';
const BG_PRESETS = [
  ['#7c6aff', '#6affd4'], ['#ff6a88', '#ffc46a'], ['#3a7bd5', '#00d2ff'], ['#f7971e', '#ffd200'],
  ['#8e2de2', '#4a00e0'], ['#11998e', '#38ef7d'], ['#fc466b', '#3f5efb'], ['#ee0979', '#ff6a00'],
  ['#00c6ff', '#0072ff'], ['#f953c6', '#b91d73'], ['#43cea2', '#185a9d'], ['#ff512f', '#dd2476'],
  ['#a8ff78', '#78ffd6'], ['#1d2b64', '#f8cdda'], ['#ffafbd', '#ffc3a0'], ['#2193b0', '#6dd5ed'],
  ['#cc2b5e', '#753a88'], ['#42275a', '#734b6d'], ['#de6262', '#ffb88c'], ['#06beb6', '#48b1bf'],
];
const GRAD_ANGLES = { 1: '180deg', 2: '90deg', 3: '135deg', 4: '225deg' };

function fillEntry(cfg) {
  $('entryName').value = String(cfg.name || '').slice(0, 20);
  $('entryTitle').value = String(cfg.title || '').slice(0, 30);
  $('entryCode').value = cfg.room || '';
  $('bgOn').checked = !!cfg.bg_on;
  $('bgC1').value = cfg.bg_c1 || '#7c6aff';
  $('bgC2').value = cfg.bg_c2 || '#6affd4';
  $('bgGrad').checked = cfg.bg_grad !== false;
  $('bgDir').value = String(cfg.bg_dir >= 1 && cfg.bg_dir <= 4 ? cfg.bg_dir : 1);
  paintBgPreview();
}

function paintBgPreview() {
  const box = $('bgPreview');
  const on = $('bgOn').checked;
  box.classList.toggle('off', !on);
  box.style.background = !on ? 'transparent'
    : $('bgGrad').checked ? `linear-gradient(${GRAD_ANGLES[$('bgDir').value] || '180deg'}, ${$('bgC1').value}, ${$('bgC2').value})`
      : $('bgC1').value;
  $('bgPreviewName').textContent = $('entryName').value || t('entry.name_label');
}

function newRoomCode() {
  const bytes = new Uint32Array(6);
  crypto.getRandomValues(bytes);
  return Array.from(bytes, (b) => CODE_CHARS[b % CODE_CHARS.length]).join('');
}

// A text from the dictionaries that a language switch repaints.
function showKeyed(el, key) {
  if (key) el.dataset.i18n = key;
  else delete el.dataset.i18n;
  el.textContent = key ? t(key) : '';
}

function showRoomStatus(key) {
  showKeyed($('roomStatus'), key);
}

function isRoomCode(code) {
  return code.length === 6 && [...code].every((c) => CODE_CHARS.includes(c));
}

// The notices of a room that turns the joiner away at the door.
const DOOR_REFUSALS = ['room.room_locked_msg', 'notice.room_full', 'notice.user_id_in_use'];

// The reason a join was refused, on the entry card: a refusal of the room in the language shown,
// anything else as a failed entry.
async function showJoinRefusal(err) {
  const { key, text } = await localNotice(String(err));
  if (DOOR_REFUSALS.includes(key)) {
    showKeyed($('entryError'), key);
  } else if (key) {
    showKeyed($('entryError'), null);
    $('entryError').textContent = text;
  } else {
    showKeyed($('entryError'), 'entry.join_failed');
  }
}

let joining = false;
async function joinWith(code) {
  if (joining) return;
  showKeyed($('entryError'), null);
  if (!isRoomCode(code.trim().toUpperCase())) {
    showKeyed($('entryError'), 'entry.code_invalid');
    return;
  }
  joining = true;
  const args = {
    name: $('entryName').value.slice(0, 20), title: $('entryTitle').value.slice(0, 30), room: code,
    bgOn: $('bgOn').checked, bgC1: $('bgC1').value, bgC2: $('bgC2').value, bgGrad: $('bgGrad').checked,
    bgDir: Number($('bgDir').value),
  };
  showRoomStatus('room.connecting');
  try {
    // Answered once the room admits this participant or turns it away.
    await invoke('join_room', args);
  } catch (err) {
    console.warn('join_room', err);
    showRoomStatus('zediz.header.not_joined');
    await showJoinRefusal(err);
    joining = false;
    return;
  }
  joining = false;
  joinedRoom = code.trim().toUpperCase();
  logOffered = false;
  showRoomStatus('zediz.header.joined');
  $('entryScreen').hidden = true;
  $('roomScreen').hidden = false;
  await roomStart();
}

function wireEntry() {
  const presets = $('bgPresets');
  for (const [c1, c2] of BG_PRESETS) {
    const b = document.createElement('button');
    b.type = 'button';
    b.className = 'swatch';
    b.style.background = `linear-gradient(135deg, ${c1}, ${c2})`;
    b.addEventListener('click', () => {
      $('bgC1').value = c1;
      $('bgC2').value = c2;
      $('bgOn').checked = true;
      $('bgGrad').checked = true;
      paintBgPreview();
    });
    presets.appendChild(b);
  }
  for (const id of ['bgOn', 'bgC1', 'bgC2', 'bgGrad', 'bgDir', 'entryName']) $(id).addEventListener('input', paintBgPreview);
  $('createBtn').addEventListener('click', () => {
    const code = newRoomCode();
    $('entryCode').value = code;
    joinWith(code);
  });
  $('joinBtn').addEventListener('click', () => joinWith($('entryCode').value));
  $('entryCode').addEventListener('keydown', (ev) => { if (ev.key === 'Enter') joinWith($('entryCode').value); });
}

function showEntryScreen() {
  showRoomStatus('zediz.header.not_joined');
  $('roomScreen').hidden = true;
  $('entryScreen').hidden = false;
  selectLayer(-1);
}
