// Texts of the page in each language, looked up by dotted key. A key missing in the current
// language falls back to English, then to the key itself.
const I18N_DICTS = {
  ja: {
    entry: {
      tagline: 'アバターで集まって配信しよう', name_label: '名前', name_ph: '表示名（20文字まで）',
      title_label: '肩書き', title_ph: '肩書き（30文字まで）', bg_label: '名札の背景', bg_enable: '背景をつける',
      bg_grad: 'グラデーション', create_btn: 'ルームを作る', or_divider: 'または', code_label: 'ルームコード',
      code_ph: '6文字のコード', join_btn: '参加', contact_link: 'コミュニティ',
    },
    zediz: {
      update: { available: '新しいバージョン {ver} があります', open: '入手する', dismiss: '閉じる' },
      entry: {
        tagline: 'アバターで集まって配信しよう', bg_c1_title: '1色目', bg_c2_title: '2色目', dir_v: '縦', dir_h: '横',
        dir_diag_dr: '斜め（右下へ）', dir_diag_dl: '斜め（左下へ）',
      },
      header: {
        not_joined: '未入室', id_btn_title: 'ルームコードをコピー', share_title: '参加リンクをコピー',
        leave_title: 'ルームから退出', lock_title: 'ロック',
        beta_log_confirm: '不具合の調査のため、このルームのログを送信しますか？',
      },
      sidebar: {
        edit_frozen_note: 'いまは編集できません（ホストが管理中、または配信モード中）', sel_title: '選択中のレイヤー',
        name_title_combo: '名前と肩書き', name_ph: '表示名', mask_title: '形', ring_title: '枠', ring_color: '枠の色',
        ring_bounce: '話すと弾む', ring_speakshift: '話すと色が変わる', avatar_adjust: 'アバターの調整',
        chroma_thresh: 'キーのしきい値', trim_title: '端を切り取る', autofit: '自動フレーミング',
        autofit_title: 'アバターを枠に合わせる', shot_up: 'アップ', shot_shoulder: '肩から上', shot_bust: '胸から上',
        shot_waist: '腰から上', autofit_all: '全員を合わせる', autofit_all_title: '全レイヤーを同じ構図に合わせる',
        shot_fallback: '{req} は合わないため {app} にしました（{reason}）',
        shot_reason_bottom_empty: '下が空いています', shot_reason_top_clipped: '頭が切れています',
        shot_reason_side_clipped: '横が切れています', shot_reason_bottom_clipped: '下が切れています',
        subtitle_show: '肩書きを出す', subtitle_bold: '肩書きを太字', bg_pill: '丸い帯', bg_width: '背景の幅',
      },
      common: {
        width: '太さ', zoom: '拡大', pos_x: '横位置', pos_y: '縦位置', transparent: '透明', text_color: '文字',
        opacity: '不透明度',
      },
      toast: {
        not_joined: 'まだ入室していません', code_copied: 'ルームコード {code} をコピーしました',
        url_copied: '参加リンクをコピーしました',
      },
    },
    room: {
      leave: '退出', trim: '切り取り', trim_confirm: '確定', trim_cancel: 'やめる', role_host: 'ホスト',
      role_guest: '参加者',
    },
    modea: {
      layers_title: 'レイヤー', radius_label: '角の丸み', shape_none: 'なし', shape_circle: '円', shape_square: '四角',
      shape_rect169: '16:9', self_title_ph: '肩書き', namecard_title: '名札', timing_label: '表示',
      timing_always: 'いつも', timing_speak: '話している間', timing_off: '出さない', font_label: '書体',
      fontsize_label: '文字の大きさ', offset_y_label: '縦の位置', stroke_outer: '外側のふち', stroke_inner: '内側のふち',
      fw_bold: '太字',
    },
    modeb: {
      bg_color_title: '背景色', drag_sort: 'ドラッグで並べ替え', delete: '削除', color_outer: '外ふち', color_inner: '内ふち',
      namebg_show: '名前の背景', namebg_color: '名前の背景色', namebg_radius: '背景の角の丸み',
    },
    roomitem: { you: 'あなた' },
  },
  en: {
    entry: {
      tagline: 'Meet up as avatars and stream together', name_label: 'Name', name_ph: 'Display name (up to 20)',
      title_label: 'Title', title_ph: 'Title (up to 30)', bg_label: 'Name card background', bg_enable: 'Use a background',
      bg_grad: 'Gradient', create_btn: 'Create a room', or_divider: 'or', code_label: 'Room code',
      code_ph: '6-character code', join_btn: 'Join', contact_link: 'Community',
    },
    zediz: {
      update: { available: 'Version {ver} is available', open: 'Get it', dismiss: 'Close' },
      entry: {
        tagline: 'Meet up as avatars and stream together', bg_c1_title: 'First colour', bg_c2_title: 'Second colour',
        dir_v: 'Vertical', dir_h: 'Horizontal', dir_diag_dr: 'Diagonal (down right)', dir_diag_dl: 'Diagonal (down left)',
      },
      header: {
        not_joined: 'Not in a room', id_btn_title: 'Copy the room code', share_title: 'Copy the join link',
        leave_title: 'Leave the room', lock_title: 'Lock',
        beta_log_confirm: 'Send this room\'s log to help us find problems?',
      },
      sidebar: {
        edit_frozen_note: 'Editing is paused (the host manages the layout, or stream mode is on)',
        sel_title: 'Selected layer', name_title_combo: 'Name and title', name_ph: 'Display name', mask_title: 'Shape',
        ring_title: 'Ring', ring_color: 'Ring colour', ring_bounce: 'Bounce while speaking',
        ring_speakshift: 'Change colour while speaking', avatar_adjust: 'Avatar adjustment',
        chroma_thresh: 'Key threshold', trim_title: 'Cut away the edges', autofit: 'Auto framing',
        autofit_title: 'Fit the avatar into its frame', shot_up: 'Close-up', shot_shoulder: 'Shoulders',
        shot_bust: 'Bust', shot_waist: 'Waist', autofit_all: 'Fit everyone',
        autofit_all_title: 'Give every layer the same framing', shot_fallback: '{req} did not fit, used {app} ({reason})',
        shot_reason_bottom_empty: 'empty below', shot_reason_top_clipped: 'head cut off',
        shot_reason_side_clipped: 'sides cut off', shot_reason_bottom_clipped: 'cut off below',
        subtitle_show: 'Show the title', subtitle_bold: 'Bold title', bg_pill: 'Pill shape', bg_width: 'Background width',
      },
      common: {
        width: 'Width', zoom: 'Zoom', pos_x: 'Position X', pos_y: 'Position Y', transparent: 'Transparent', text_color: 'Text',
        opacity: 'Opacity',
      },
      toast: { not_joined: 'Not in a room yet', code_copied: 'Copied the room code {code}', url_copied: 'Copied the join link' },
    },
    room: { leave: 'Leave', trim: 'Trim', trim_confirm: 'Apply', trim_cancel: 'Cancel', role_host: 'Host', role_guest: 'Member' },
    modea: {
      layers_title: 'Layers', radius_label: 'Corner radius', shape_none: 'None', shape_circle: 'Circle',
      shape_square: 'Square', shape_rect169: '16:9', self_title_ph: 'Title', namecard_title: 'Name cards',
      timing_label: 'Show', timing_always: 'Always', timing_speak: 'While speaking', timing_off: 'Never',
      font_label: 'Font', fontsize_label: 'Text size', offset_y_label: 'Vertical position', stroke_outer: 'Outer stroke',
      stroke_inner: 'Inner stroke', fw_bold: 'Bold',
    },
    modeb: {
      bg_color_title: 'Background', drag_sort: 'Drag to reorder', delete: 'Delete', color_outer: 'Outer', color_inner: 'Inner',
      namebg_show: 'Name background', namebg_color: 'Name background colour', namebg_radius: 'Background corner radius',
    },
    roomitem: { you: 'You' },
  },
};
const I18N_LANG_NAMES = { ja: '日本語', en: 'English' };

let currentLang = 'en';

function pickInitialLang() {
  let stored = null;
  try { stored = localStorage.getItem('miruN_lang'); } catch (_) {}
  if (stored && I18N_DICTS[stored]) return stored;
  const tag = String(navigator.language || '').toLowerCase();
  if (tag === 'zh' || tag.startsWith('zh-')) {
    const lang = /hant|tw|hk|mo/.test(tag) ? 'zh-Hant' : 'zh-Hans';
    return I18N_DICTS[lang] ? lang : 'en';
  }
  const base = tag.split('-')[0];
  return I18N_DICTS[base] ? base : 'en';
}

function lookup(dict, key) {
  let node = dict;
  for (const part of key.split('.')) {
    if (node === null || typeof node !== 'object' || !(part in node)) return undefined;
    node = node[part];
  }
  return typeof node === 'string' ? node : undefined;
}

function t(key) {
  return lookup(I18N_DICTS[currentLang], key) ?? lookup(I18N_DICTS.en, key) ?? key;
}

// `t` with its "{name}" placeholders replaced.
function tf(key, values) {
  return t(key).replace(/\{(\w+)\}/g, (m, k) => (k in values ? String(values[k]) : m));
}

// Called after every language change; painters of their own texts chain onto it.
let onLangChange = function () {};

function applyI18n(root = document) {
  for (const el of root.querySelectorAll('[data-i18n]')) setIconText(el, t(el.dataset.i18n));
  for (const el of root.querySelectorAll('[data-i18n-ph]')) el.placeholder = t(el.dataset.i18nPh);
  for (const el of root.querySelectorAll('[data-i18n-title]')) el.title = t(el.dataset.i18nTitle);
  for (const el of root.querySelectorAll('[data-i18n-name]')) {
    const name = t(el.dataset.i18nName).replace(/^[●■▭○]\s*/u, '');
    el.setAttribute('aria-label', name);
    if (!el.dataset.i18nTitle) el.title = name;
  }
  document.documentElement.lang = currentLang;
  const sel = document.getElementById('langSelect');
  if (sel) sel.value = currentLang;
}

function setLang(lang) {
  if (!I18N_DICTS[lang]) return;
  currentLang = lang;
  try { localStorage.setItem('miruN_lang', lang); } catch (_) {}
  applyI18n();
  onLangChange();
}

function initI18n() {
  currentLang = pickInitialLang();
  const sel = document.getElementById('langSelect');
  if (sel) {
    for (const code of Object.keys(I18N_DICTS)) {
      const opt = document.createElement('option');
      opt.value = code;
      opt.textContent = I18N_LANG_NAMES[code] || code;
      sel.appendChild(opt);
    }
    sel.addEventListener('change', () => setLang(sel.value));
  }
  applyI18n();
}
