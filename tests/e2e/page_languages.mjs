// The page's languages: every dictionary file against the English one, the choice from the browser
// language and the stored choice, the fallback to English and then to the key, and what a switch
// repaints. Pure page logic: the page runs from its files with a stand-in bridge. Run by
// test_page_languages.sh in namespaces of its own.
import { readFileSync, readdirSync } from 'node:fs';
import { join } from 'node:path';
import vm from 'node:vm';
import { chromium } from 'playwright-core';
import { waitFor } from './room_harness.mjs';

const ui = join(process.env.MIRUN_SOURCE_DIR, 'ui');
let failures = 0;
let passes = 0;
const check = (what, ok, detail = '') => {
  if (ok) passes++;
  else { failures++; console.error(`FAIL: ${what} ${detail}`); }
};

// ---- the dictionary files, as the browser would run them ----
const flat = (node, prefix = '', out = {}) => {
  for (const [k, v] of Object.entries(node)) {
    if (v !== null && typeof v === 'object') flat(v, `${prefix}${k}.`, out);
    else out[prefix + k] = v;
  }
  return out;
};
const placeholders = (s) => (s.match(/\{\w+\}/g) || []).sort().join(' ');
const dicts = {};
for (const file of readdirSync(join(ui, 'i18n')).filter((f) => f.endsWith('.js'))) {
  const code = file.slice(0, -3);
  const sandbox = { I18N_DICTS: {} };
  try {
    vm.runInNewContext(readFileSync(join(ui, 'i18n', file), 'utf8'), sandbox, { filename: file });
  } catch (e) {
    check(`${file} runs`, false, e.message);
    continue;
  }
  const keys = Object.keys(sandbox.I18N_DICTS);
  check(`${file} fills exactly its own language`, keys.length === 1 && keys[0] === code, keys.join());
  if (sandbox.I18N_DICTS[code]) dicts[code] = flat(sandbox.I18N_DICTS[code]);
}
const en = dicts.en || {};
const sandbox = {};
vm.runInNewContext(`${readFileSync(join(ui, 'i18n.js'), 'utf8')}; this.langs = I18N_LANGS; this.names = I18N_LANG_NAMES;`, sandbox);
check('a file for every listed language, and no other', [...sandbox.langs].sort().join() === Object.keys(dicts).sort().join(),
  `${[...sandbox.langs].sort()} vs ${Object.keys(dicts).sort()}`);
for (const [code, dict] of Object.entries(dicts)) {
  const foreign = Object.keys(dict).filter((k) => !(k in en));
  check(`${code}: only keys English has`, foreign.length === 0, foreign.join());
  const bad = Object.entries(dict).filter(([k, v]) => typeof v !== 'string' || v.trim() === '' && v !== en[k]);
  check(`${code}: every entry is a text`, bad.length === 0, bad.map(([k]) => k).join());
  const wrongPh = Object.keys(dict).filter((k) => k in en && placeholders(dict[k]) !== placeholders(en[k]));
  check(`${code}: the placeholders English has`, wrongPh.length === 0, wrongPh.join());
}
const jaMissing = Object.keys(en).filter((k) => !(k in (dicts.ja || {})));
check('Japanese holds every English key', jaMissing.length === 0, jaMissing.join());
// Japanese is the source: every language has each of its texts, no language falls back.
for (const [code, dict] of Object.entries(dicts)) {
  const lacks = Object.keys(dicts.ja || {}).filter((k) => !(k in dict));
  check(`${code}: every key of the source`, lacks.length === 0, `${lacks.length}: ${lacks.slice(0, 20).join(' ')}`);
}

// ---- the page scripts against the dictionaries ----
// Comments are the developers'; what is left is what the page may show.
const uncommented = (text, html) => (html ? text.replace(/<!--[\s\S]*?-->/g, '') : text)
  .replace(/\/\*[\s\S]*?\*\//g, '').replace(/(^|[^:\\'"`])\/\/.*$/gm, '$1');
const pageFiles = readdirSync(ui).filter((f) => /\.(js|html)$/.test(f) && !/worker\.js$/.test(f));
const tops = Object.keys(dicts.ja ? Object.fromEntries(Object.keys(dicts.ja).map((k) => [k.split('.')[0], 1])) : {});
const keyLiteral = new RegExp(`['"\`]((?:${tops.join('|')})\\.[\\w.]+)['"\`]`, 'g');
const japanese = /[\u3040-\u30ff\u3400-\u9fff\uff01-\uff5e]/;
// Each language's own name in the language menu is written in that language.
const ownNames = new Set(Object.values(sandbox.names));
for (const file of pageFiles) {
  const text = uncommented(readFileSync(join(ui, file), 'utf8'), file.endsWith('.html'));
  const unknown = [...text.matchAll(keyLiteral)].map((m) => m[1])
    .filter((k) => !(k in dicts.ja) && !(/[._]$/.test(k) && Object.keys(dicts.ja).some((j) => j.startsWith(k))));
  check(`${file}: every key it uses is in the dictionaries`, unknown.length === 0, unknown.join(' '));
  const literals = [...text.matchAll(/'((?:[^'\\\n]|\\.)*)'|"((?:[^"\\\n]|\\.)*)"|`((?:[^`\\]|\\.)*)`|>([^<>]+)</g)]
    .map((m) => m[1] ?? m[2] ?? m[3] ?? m[4]).filter((l) => japanese.test(l) && !ownNames.has(l));
  check(`${file}: no Japanese text outside the dictionaries`, literals.length === 0, literals.join(' | '));
}

// ---- the page ----
function fakeBridge(answers) {
  window.__answers = answers;
  window.webkit = { messageHandlers: { bridge: { postMessage: async ({ cmd }) => JSON.stringify(window.__answers[cmd] ?? null) } } };
}
const ANSWERS = {
  get_entry_config: { name: '', title: '', room: '', bg_on: false, bg_c1: '#7c6aff', bg_c2: '#6affd4', bg_grad: true, bg_dir: 1 },
  get_capabilities: { talk_enabled: false, photo: false, camera_cutout: false, room_item_limit: 1 },
  get_app_version: '0.8.5', check_update: { latest: '9.9.9' },
};

let browser;
try {
  browser = await chromium.launch({ executablePath: '/usr/bin/chromium', headless: true,
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--no-first-run', '--disable-background-networking'] });
  const open = async (locale, stored = null) => {
    const context = await browser.newContext({ locale });
    context.setDefaultTimeout(20000);
    await context.addInitScript(fakeBridge, ANSWERS);
    if (stored) await context.addInitScript((v) => localStorage.setItem('miruN_lang', v), stored);
    const page = await context.newPage();
    page.on('pageerror', (e) => check(`${locale}: no page error`, false, e.message));
    await page.goto(`file://${join(ui, 'index.html')}`);
    await page.waitForSelector('body.ready');
    return page;
  };
  const shown = (page) => page.evaluate(() => ({
    lang: currentLang, html: document.documentElement.lang, select: document.getElementById('langSelect').value,
    join: document.getElementById('joinBtn').textContent,
  }));

  // The browser language picks the dictionary; a stored choice goes first.
  const table = [
    ['zh-TW', null, 'zh-Hant'], ['zh-HK', null, 'zh-Hant'], ['zh-CN', null, 'zh-Hans'], ['pt-BR', null, 'pt'],
    ['sv', null, 'en'], ['fil-PH', null, 'fil'], ['ja-JP', null, 'ja'], ['de-AT', 'ko', 'ko'], ['fr', 'xx', 'fr'],
  ];
  for (const [locale, stored, want] of table) {
    const page = await open(locale, stored);
    const s = await shown(page);
    const text = (dicts[want] || {})['entry.join_btn'];
    check(`${locale}${stored ? ` stored ${stored}` : ''} → ${want}`, s.lang === want && s.html === want && s.select === want && s.join === text,
      JSON.stringify(s));
    await page.context().close();
  }

  // Each language's hint in the room-code box fits the box.
  const cut = [];
  for (const code of Object.keys(dicts)) {
    const page = await open('en-US', code);
    const fit = await page.evaluate(() => {
      const box = document.getElementById('entryCode');
      const st = getComputedStyle(box, '::placeholder');
      const ctx = document.createElement('canvas').getContext('2d');
      ctx.font = `${st.fontStyle} ${st.fontWeight} ${st.fontSize} ${st.fontFamily}`;
      const spacing = parseFloat(st.letterSpacing) || 0;
      const shown = st.textTransform === 'uppercase' ? box.placeholder.toUpperCase() : box.placeholder;
      const need = ctx.measureText(shown).width + spacing * shown.length;
      const room = box.clientWidth - parseFloat(getComputedStyle(box).paddingLeft) - parseFloat(getComputedStyle(box).paddingRight);
      return { need, room, text: shown };
    });
    if (!(fit.need <= fit.room)) cut.push(`${code}: "${fit.text}" ${fit.need.toFixed(0)} > ${fit.room.toFixed(0)}`);
    await page.context().close();
  }
  check('the room-code hint fits its box in every language', cut.length === 0, cut.join('; '));

  // A key the language lacks shows English; a key no dictionary has shows the key.
  const ko = await open('ko-KR');
  const koLacks = 'zediz.update.open';
  const looked = await ko.evaluate((lacks) => {
    delete I18N_DICTS.ko.zediz.update.open;
    return [t(lacks), t('no.such.key'), t('zediz'), tf('roomitem.full', { n: 3 })];
  }, koLacks);
  check('missing in Korean: the English text', koLacks && looked[0] === en[koLacks], `${koLacks}: ${looked[0]}`);
  check('missing everywhere: the key itself', looked[1] === 'no.such.key' && looked[2] === 'zediz', JSON.stringify(looked));
  check('placeholders filled', looked[3] === dicts.ko['roomitem.full'].replace('{n}', '3'), looked[3]);
  await ko.context().close();

  // The program's notices, written in the source language, are shown in the page's: each one with
  // its number read back into its place; a text no entry names stays as it came.
  const noticeKeys = ['room.room_locked_msg', ...Object.keys(dicts.ja).filter((k) => k.startsWith('notice.'))];
  const fill = (text) => text.replace('{minutes}', '7');
  for (const code of ['de', 'en', 'ja', 'th']) {
    const p = await open('en-US', code);
    const shownNotices = await p.evaluate(async (sources) => Promise.all(sources.map(async (s) => (await localNotice(s)).text)),
      noticeKeys.map((k) => fill(dicts.ja[k])));
    const wrong = noticeKeys.filter((k, i) => shownNotices[i] !== fill(dicts[code][k]));
    check(`${code}: every notice of the program in the page's language`, wrong.length === 0, wrong.join(' '));
    const other = await p.evaluate(() => localNotice('何か別の知らせ'));
    check(`${code}: a notice no entry names as it came`, other.key === null && other.text === '何か別の知らせ');
    await p.context().close();
  }
  const de = await open('de-DE');
  check('the status bar in the page\'s language', (await de.textContent('#previewStatus')) === dicts.de['status.preview_none'] &&
    (await de.textContent('#fpsStatus')) === dicts.de['status.fps'].replace('{fps}', '0'), await de.textContent('#previewStatus'));
  await de.evaluate(() => { setPreviewStatus('reconnecting'); syncHeaderOutputs({ canvas_w: 1920, canvas_h: 1080, output_fps: 60, vcam: true }); });
  await de.evaluate(() => setLang('ja'));
  check('a language switch says the status bar again', (await de.textContent('#previewStatus')) === dicts.ja['status.preview_reconnecting'] &&
    (await de.textContent('#outStatus')) === dicts.ja['status.out_vcam'].replace('{size}', '1920x1080').replace('{fps}', '60'),
    `${await de.textContent('#previewStatus')} / ${await de.textContent('#outStatus')}`);
  await de.context().close();

  // Switching repaints the marked elements, the update banner and whatever chained onto the hook.
  const page = await open('en-GB');
  await waitFor('the update banner', () => page.isVisible('#updateBanner'));
  check('banner in English', (await page.textContent('#updateText')) === en['zediz.update.available'].replace('{ver}', '9.9.9'));
  await page.evaluate(() => {
    window.__painted = [];
    const prev = onLangChange;
    onLangChange = () => { prev(); window.__painted.push([currentLang, document.getElementById('updateText').textContent]); };
  });
  await page.selectOption('#langSelect', 'ja');
  await waitFor('Japanese applied', async () => (await page.evaluate(() => currentLang)) === 'ja');
  check('banner repainted', (await page.textContent('#updateText')) === dicts.ja['zediz.update.available'].replace('{ver}', '9.9.9'));
  check('marked texts repainted', (await page.textContent('#joinBtn')) === dicts.ja['entry.join_btn'] &&
    (await page.getAttribute('#entryName', 'placeholder')) === dicts.ja['entry.name_ph']);
  const painted = await page.evaluate(() => window.__painted);
  check('a chained painter runs after the earlier ones', painted.length === 1 && painted[0][0] === 'ja' &&
    painted[0][1] === dicts.ja['zediz.update.available'].replace('{ver}', '9.9.9'), JSON.stringify(painted));
  check('the choice is stored', (await page.evaluate(() => localStorage.getItem('miruN_lang'))) === 'ja');
  // Two quick choices: the later one wins even when the earlier file is still on its way.
  await page.evaluate(() => { setLang('th'); return setLang('de'); });
  await page.waitForTimeout(300);
  check('the last of two quick choices wins', (await shown(page)).lang === 'de');
  await page.context().close();
} finally {
  await browser?.close();
}
console.log(`${passes} passed, ${failures} failed`);
process.exit(failures ? 1 : 0);
