// The layer list, front-most first, with lock, order and delete buttons and reordering by dragging
// a row's grip onto another row.

function gameIndex() {
  return layers.findIndex(isGameLayer);
}

// While a screen is shared the own avatar's row stands for the avatar and game-screen bundle.
function rowTarget(i) {
  const g = gameIndex();
  return shareOn && g >= 0 && isOwnAvatarLayer(layers[i]) ? g : i;
}

function rowLabel(l) {
  if (!isItemLayer(l)) return layerLabel(l);
  const [, owner, slot] = l.name.split(':');
  let who;
  if (owner === myUserId) who = t('roomitem.you');
  else {
    const peer = layers.find((p) => p.name === 'peer:' + owner);
    who = (peer && peer.display_name) || owner.slice(0, 6);
  }
  return `◆ ${who} ${Number(slot) + 1}`;
}

function iconButton(cls, emoji, nameKey, onClick) {
  const b = document.createElement('button');
  b.type = 'button';
  b.className = 'icon-btn ' + cls;
  b.appendChild(makeIcon(emoji));
  if (nameKey) {
    b.dataset.i18nName = nameKey;
    b.setAttribute('aria-label', t(nameKey));
    b.title = t(nameKey);
  }
  b.addEventListener('click', (ev) => { ev.stopPropagation(); onClick(); });
  return b;
}

function renderLayerList() {
  const list = document.getElementById('layerList');
  const rows = [];
  const g = gameIndex();
  for (let i = layers.length - 1; i >= 0; i--) {
    const l = layers[i];
    if (isGameLayer(l)) continue;
    const target = rowTarget(i);
    const li = document.createElement('li');
    li.className = 'layer-row';
    li.dataset.idx = String(i);
    li.dataset.name = l.name;
    if (selected === i || (selected === target && target !== i)) li.classList.add('selected');
    const grip = document.createElement('span');
    grip.className = 'grip';
    grip.appendChild(makeIcon('⠿'));
    grip.title = t('modeb.drag_sort');
    grip.addEventListener('pointerdown', (ev) => startRowDrag(ev, i));
    const label = document.createElement('span');
    label.className = 'layer-label';
    label.textContent = rowLabel(l);
    const locked = layers[target] ? layers[target].locked : l.locked;
    const lock = iconButton('lock-btn' + (locked ? ' on' : ''), locked ? '🔒' : '🔓', 'zediz.header.lock_title',
      () => toggleLock(target, !locked));
    const up = iconButton('up-btn', '▲', null, () => stepLayer(i, 1));
    up.disabled = i === layers.length - 1;
    const down = iconButton('down-btn', '▼', null, () => stepLayer(i, -1));
    down.disabled = i === 0 || (g >= 0 && i === g + 1);
    li.append(grip, label, lock, up, down);
    if (isImageLayer(l)) {
      li.appendChild(iconButton('del-btn', '🗑', 'modeb.delete', () => removeImage(i)));
    } else if (isItemLayer(l) && l.name.split(':')[1] === myUserId) {
      li.appendChild(iconButton('del-btn', '🗑', 'modeb.delete', () => {
        invoke('clear_my_room_item', { slot: Number(l.name.split(':')[2]) }).catch(logFail('clear_my_room_item')).then(refreshRoom);
      }));
    }
    li.addEventListener('click', () => selectLayer(target));
    rows.push(li);
  }
  list.replaceChildren(...rows);
}

// Moves the layer one step and follows it in the mirror and the selection; the answer is its new
// index (the old one when it could not move).
async function stepLayer(idx, delta) {
  let to;
  try {
    to = await invoke('move_layer', { idx, delta });
  } catch (err) {
    console.warn('move_layer', err);
    return idx;
  }
  if (typeof to !== 'number' || to === idx || to < 0 || to >= layers.length) return idx;
  const selName = selected >= 0 && layers[selected] ? layers[selected].name : null;
  const [moved] = layers.splice(idx, 1);
  layers.splice(to, 0, moved);
  if (selName !== null) selected = layers.findIndex((l) => l.name === selName);
  renderLayerList();
  syncSelectedControls();
  drawOverlay();
  return to;
}

async function removeImage(idx) {
  try {
    await invoke('remove_image_layer', { idx });
  } catch (err) {
    showToast(String(err));
  }
  refreshRoom();
}

let rowDrag = null;

function startRowDrag(ev, idx) {
  if (ev.button !== 0) return;
  ev.preventDefault();
  rowDrag = { idx };
  document.addEventListener('pointerup', endRowDrag, { once: true });
}

async function endRowDrag(ev) {
  const d = rowDrag;
  rowDrag = null;
  if (!d) return;
  const row = document.elementFromPoint(ev.clientX, ev.clientY)?.closest('.layer-row');
  if (!row) return;
  const target = Number(row.dataset.idx);
  let at = d.idx;
  const delta = target > at ? 1 : -1;
  while (at !== target) {
    const next = await stepLayer(at, delta);
    if (next === at) break;
    at = next;
  }
}
