// Texts of the page in each language, looked up by dotted key. Each language is one file under
// i18n/ that fills I18N_DICTS; English is always loaded, the current language when chosen. A key
// missing in the current language falls back to English, then to the key itself.
const I18N_DICTS = {};
const I18N_LANG_NAMES = {
  ja: '日本語', en: 'English', 'zh-Hans': '简体中文', 'zh-Hant': '繁體中文', id: 'Bahasa Indonesia', ko: '한국어',
  es: 'Español', pt: 'Português', ru: 'Русский', hi: 'हिन्दी', de: 'Deutsch', fr: 'Français', th: 'ไทย',
  vi: 'Tiếng Việt', fil: 'Filipino', tr: 'Türkçe', pl: 'Polski', uk: 'Українська', it: 'Italiano',
};
const I18N_LANGS = Object.keys(I18N_LANG_NAMES);

// A script element rather than fetch: the page also runs from plain files, where fetch is refused.
const langLoads = {};
function loadLang(lang) {
  if (!I18N_LANGS.includes(lang)) return Promise.resolve(false);
  langLoads[lang] ??= new Promise((resolve) => {
    const el = document.createElement('script');
    el.src = `i18n/${lang}.js`;
    el.onload = () => resolve(!!I18N_DICTS[lang]);
    el.onerror = () => { console.warn('i18n: could not load', lang); delete langLoads[lang]; resolve(false); };
    document.head.appendChild(el);
  });
  return langLoads[lang];
}

let currentLang = 'en';

function pickInitialLang() {
  let stored = null;
  try { stored = localStorage.getItem('miruN_lang'); } catch (_) {}
  if (stored && I18N_LANGS.includes(stored)) return stored;
  const tag = String(navigator.language || '').toLowerCase();
  if (tag === 'zh' || tag.startsWith('zh-')) {
    const lang = /hant|tw|hk|mo/.test(tag) ? 'zh-Hant' : 'zh-Hans';
    return lang;
  }
  const base = tag.split('-')[0];
  return I18N_LANGS.includes(base) ? base : 'en';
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

// Only the last of quickly repeated choices wins, whichever file arrives first.
let langChoice = 0;
async function setLang(lang) {
  const choice = ++langChoice;
  if (!(await loadLang(lang)) || choice !== langChoice) return;
  currentLang = lang;
  try { localStorage.setItem('miruN_lang', lang); } catch (_) {}
  applyI18n();
  onLangChange();
}

async function initI18n() {
  const lang = pickInitialLang();
  await loadLang('en');
  currentLang = (await loadLang(lang)) ? lang : 'en';
  const sel = document.getElementById('langSelect');
  if (sel) {
    for (const code of I18N_LANGS) {
      const opt = document.createElement('option');
      opt.value = code;
      opt.textContent = I18N_LANG_NAMES[code];
      sel.appendChild(opt);
    }
    sel.addEventListener('change', () => setLang(sel.value));
  }
  applyI18n();
}

// ---- the program's notices ----
// The program writes its notices in the source language: the one of the source dictionary's
// notice texts a notice is (its "{name}" parts read back) is shown in the page's language; a
// notice no entry names is shown as it came.
const NOTICE_KEYS = ['room.room_locked_msg'];
let noticePatterns = null;

function noticePattern(source) {
  const names = [];
  const body = source.split(/\{(\w+)\}/).map((part, i) => {
    if (i % 2 === 0) return part.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');
    names.push(part);
    return '(.*?)';
  }).join('');
  return { re: new RegExp(`^${body}$`, 's'), names };
}

// {key, text}: the notice's entry (none when no entry names it) and the text to show.
async function localNotice(notice) {
  if (!(await loadLang('ja'))) return { key: null, text: notice };
  noticePatterns ??= NOTICE_KEYS.concat(Object.keys(I18N_DICTS.ja.notice || {}).map((k) => `notice.${k}`))
    .map((key) => ({ key, ...noticePattern(lookup(I18N_DICTS.ja, key) ?? key) }));
  for (const { key, re, names } of noticePatterns) {
    const m = re.exec(notice);
    if (!m) continue;
    return { key, text: tf(key, Object.fromEntries(names.map((n, i) => [n, m[i + 1]]))) };
  }
  return { key: null, text: notice };
}
