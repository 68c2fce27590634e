// The entry screen against a real program: fields cut and restored after a restart, the
// dictionary's text for a bad code, entering and leaving a room, an English page with no Japanese
// on either screen, the layer list naming the own source by the user's name and its kind, the
// invite link on the service in use, and a second entry that opens no second preview connection and
// no second set of polling timers. Run by test_page_entry.sh in namespaces
// of its own.
import { runChecks, sleep, waitFor } from './room_harness.mjs';
import { countingInit, inRoom, japaneseShown, onEntry } from './page_probe.mjs';

const NAME = 'あいうえおかきくけこさしすせそたちつてとなにぬ';  // 23 characters
const TITLE = 'T'.repeat(35);

await runChecks('entry screen', async (room, check) => {
  await room.startService();
  const p = await room.startProgram('solo', {}, { initScript: countingInit });
  const page = p.page;
  page.on('dialog', (d) => d.dismiss());
  await page.waitForSelector('body.ready');
  check('version label', (await page.textContent('#appVersion')) === 'v0.8.5');
  check('an English page', await page.evaluate(() => currentLang === 'en'));
  check('entry screen: no Japanese shown', (await japaneseShown(page)).length === 0, (await japaneseShown(page)).join(' | '));
  check('entry placeholders from the dictionary', (await page.getAttribute('#entryName', 'placeholder')) !== 'entry.name_ph');

  await page.click('#entryName');
  await page.keyboard.type(NAME);
  await page.click('#entryTitle');
  await page.keyboard.type(TITLE);
  check('name cut at 20', (await page.inputValue('#entryName')) === [...NAME].slice(0, 20).join(''));
  check('title cut at 30', (await page.inputValue('#entryTitle')) === TITLE.slice(0, 30));
  await page.check('#bgOn');
  await page.click('#bgPresets .swatch:nth-child(3)');
  await page.selectOption('#bgDir', '3');

  await page.fill('#entryCode', 'AB1');
  await page.click('#joinBtn');
  await waitFor('the error line', async () => (await page.textContent('#entryError')) !== '');
  check('bad code: the dictionary\'s text', (await page.textContent('#entryError')) === 'A room code is 6 characters: capital letters and the digits 2 to 9');
  check('bad code: still on the entry screen', await onEntry(page));

  await page.fill('#entryCode', 'pge234');
  await page.click('#joinBtn');
  await page.waitForSelector('#roomScreen:not([hidden])');
  check('good code: room screen, code upper-cased', (await page.textContent('#codeBtn')) === 'PGE234' &&
    (await page.textContent('#roomStatus')) === 'In a room' && !(await onEntry(page)));
  await waitFor('preview connected', async () => (await page.textContent('#previewStatus')) === 'preview: connected');
  await p.must('set_image_source', { rgbaB64: Buffer.alloc(8 * 8 * 4, 200).toString('base64'), width: 8, height: 8 });
  const own = `${[...NAME].slice(0, 20).join('')} (Image)`;
  const rows = await waitFor('the own layer listed', async () => {
    const labels = await page.$$eval('.layer-label', (els) => els.map((e) => e.textContent));
    return labels.includes(own) && labels;
  });
  check('the layer list names the own source by the name and its kind', rows.length === 1 && rows[0] === own, rows.join());
  const shown = (await japaneseShown(page)).filter((s) => !s.includes([...NAME].slice(0, 20).join('')));
  check('room screen: no Japanese shown but the user\'s own name', shown.length === 0, shown.join(' | '));
  await page.evaluate(() => { navigator.clipboard.writeText = async (text) => { window.__copied = text; }; });
  await page.click('#linkBtn');
  const link = await waitFor('the copied invite', () => page.evaluate(() => window.__copied));
  check('the invite link is on the service in use', link.startsWith(`http://127.0.0.1:${room.servicePort}/room/PGE234\n`), link);

  await page.click('#leaveBtn');
  await page.waitForSelector('#entryScreen:not([hidden])');
  await waitFor('the preview socket closed', () => page.evaluate(() => window.__counts.open === 0), { timeout: 3000 });
  await sleep(1500);  // longer than the reconnect delay
  check('left: entry screen, no preview socket', (await onEntry(page)) &&
    (await page.evaluate(() => window.__counts.open)) === 0 && (await page.textContent('#roomStatus')) === 'Not in a room');

  await page.click('#joinBtn');
  await page.waitForSelector('#roomScreen:not([hidden])');
  await waitFor('preview connected again', async () => (await page.textContent('#previewStatus')) === 'preview: connected');
  await sleep(2500);
  const counts = await page.evaluate(() => ({ open: window.__counts.open, sockets: window.__counts.sockets, intervals: window.__counts.intervals }));
  check('second entry: one preview socket open', counts.open === 1 && counts.sockets === 2, JSON.stringify(counts));
  check('second entry: one refresh timer and one frame counter',
    counts.intervals.filter((ms) => ms === 2000).length === 1 && counts.intervals.filter((ms) => ms === 1000).length === 1,
    JSON.stringify(counts.intervals));
  check('still in the room', await inRoom(page));

  // The saved entry comes back in a new run on the same data folder.
  await p.proc.stop();
  const again = await room.startProgram('solo', {}, { restartOf: p });
  await again.page.waitForSelector('body.ready');
  const fields = await again.page.evaluate(() => ({
    name: $('entryName').value, title: $('entryTitle').value, code: $('entryCode').value, bgOn: $('bgOn').checked,
    c1: $('bgC1').value, c2: $('bgC2').value, grad: $('bgGrad').checked, dir: $('bgDir').value,
  }));
  check('restored after a restart', JSON.stringify(fields) === JSON.stringify({
    name: [...NAME].slice(0, 20).join(''), title: TITLE.slice(0, 30), code: 'PGE234', bgOn: true,
    c1: '#3a7bd5', c2: '#00d2ff', grad: true, dir: '3',
  }), JSON.stringify(fields));
}, { deadlineMs: 200000 });
