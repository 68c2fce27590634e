// Start-up: texts, the entry screen from the saved configuration, capabilities, version and the
// update check.

function restoreSections() {
  let folded = {};
  try { folded = JSON.parse(storeGet('mirun-sec-collapsed') || '{}') || {}; } catch (_) { folded = {}; }
  for (const sec of document.querySelectorAll('.section')) {
    if (folded[sec.id] === true) sec.classList.add('collapsed');
    sec.querySelector('.section-title')?.addEventListener('click', () => {
      sec.classList.toggle('collapsed');
      let map = {};
      try { map = JSON.parse(storeGet('mirun-sec-collapsed') || '{}') || {}; } catch (_) { map = {}; }
      map[sec.id] = sec.classList.contains('collapsed');
      storeSet('mirun-sec-collapsed', JSON.stringify(map));
    });
  }
}

let updateVersion = null;
function paintUpdateBanner() {
  if (updateVersion === null) return;
  $('updateText').textContent = tf('zediz.update.available', { ver: updateVersion });
}

async function boot() {
  replaceIcons(document.body);
  await initI18n();
  restoreSections();
  wireEntry();
  wireStage();
  wireProps();
  wireNamecard();
  wireRoomControls();
  wirePresetsAndPhoto();
  wireSourcePicker();
  wireHeader();
  wireItemMenu();
  wireShare();
  $('toastClose').addEventListener('click', hideToast);
  $('communityBtn').addEventListener('click', () => invoke('open_discord').catch(logFail('open_discord')));
  const prevHook = onLangChange;
  onLangChange = () => { prevHook(); paintUpdateBanner(); paintStatusBar(); };
  paintStatusBar();
  syncSelectedControls();

  try { CAPS = await invoke('get_capabilities'); } catch (err) { console.warn('get_capabilities', err); }
  try { fillEntry(await invoke('get_entry_config')); } catch (err) { console.warn('get_entry_config', err); }
  const cut = storeGet('mirun-camcut');
  if (cut !== null) sendDirect('set_camera_cutout', { on: cut === '1' });
  checkSpoutPrompt();
  invoke('get_app_version').then((v) => { $('appVersion').textContent = 'v' + v; }, logFail('get_app_version'));
  invoke('check_update').then((info) => {
    if (!info || typeof info.latest !== 'string' || info.latest === storeGet('mirunUpdateDismissed')) return;
    updateVersion = info.latest;
    paintUpdateBanner();
    $('updateBanner').hidden = false;
  }, logFail('check_update'));
  $('updateOpen').addEventListener('click', () => invoke('open_booth').catch(logFail('open_booth')));
  $('updateDismiss').addEventListener('click', () => {
    storeSet('mirunUpdateDismissed', updateVersion);
    $('updateBanner').hidden = true;
  });
  document.body.classList.add('ready');
}

boot();
