// The small menu beside the own room item on the stage: back to the item's own pixel size, or
// take the item off. Other participants' items get none.

function ownItemSelected() {
  const l = selected >= 0 ? layers[selected] : null;
  return l && myUserId && l.name.startsWith(`item:${myUserId}:`) ? l : null;
}

function itemPixelSizeKnown(l) {
  return l.src_w > 0 && l.src_h > 0;
}

function syncItemMenu() {
  const menu = $('itemMenu');
  if (!menu) return;
  const l = ownItemSelected();
  if (!l || !joinedRoom || drag || trim) { menu.hidden = true; return; }
  $('itemResetSize').disabled = editFrozen || !!l.locked || !itemPixelSizeKnown(l);
  menu.hidden = false;
  placeBesideSelection(menu, shownRect(selected));
}

function resetItemSize() {
  const l = ownItemSelected();
  if (!l || editFrozen || l.locked || !itemPixelSizeKnown(l)) return;
  const r = l.rect;
  const w = Math.min(1, l.src_w / canvasW);
  const h = Math.min(1, l.src_h / canvasH);
  const rect = { x: r.x + r.w / 2 - w / 2, y: r.y + r.h / 2 - h / 2, w, h };
  l.rect = rect;
  invokeInOrder('set_layer_rect', { idx: selected, ...rect }).then(refreshRoom);
  drawOverlay();
  updateRectStatus();
}

function removeSelectedItem() {
  const l = ownItemSelected();
  if (!l) return;
  const slot = Number(l.name.slice(l.name.lastIndexOf(':') + 1));
  selectLayer(-1);
  invoke('clear_my_room_item', { slot }).then(refreshRoom, (err) => showToast(String(err)));
}

function wireItemMenu() {
  $('itemResetSize').addEventListener('click', resetItemSize);
  $('itemMenuRemove').addEventListener('click', removeSelectedItem);
  window.addEventListener('resize', syncItemMenu);
}
