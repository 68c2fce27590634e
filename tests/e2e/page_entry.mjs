// The entry screen against a real program: fields cut and restored after a restart, the program's
// own text for a bad code, entering and leaving a room, and a second entry that opens no second
// preview connection and no second set of polling timers. Run by test_page_entry.sh in namespaces
// of its own.
import { runChecks, sleep, waitFor } from './room_harness.mjs';
import { countingInit, inRoom, onEntry } from './page_probe.mjs';

const NAME = 'あいうえおかきくけこさしすせそたちつてとなにぬ';  // 23 characters
const TITLE = 'T'.repeat(35);

await runChecks('entry screen', async (room, check) => {
  await room.startService();
  const p = await room.startProgram('solo', {}, { initScript: countingInit });
  const page = p.page;
  page.on('dialog', (d) => d.dismiss());
  await page.waitForSelector('body.ready');
  check('version label', (await page.textContent('#appVersion')) === 'v0.8.5');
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
  check('bad code: the program\'s text', (await page.textContent('#entryError')) === 'ルームコードは英大文字/2-9 の6文字です');
  check('bad code: still on the entry screen', await onEntry(page));

  await page.fill('#entryCode', 'pge234');
  await page.click('#joinBtn');
  await page.waitForSelector('#roomScreen:not([hidden])');
  check('good code: room screen, code upper-cased', (await page.textContent('#codeBtn')) === 'PGE234' &&
    (await page.textContent('#roomStatus')) === '入室済み' && !(await onEntry(page)));
  await waitFor('preview connected', async () => (await page.textContent('#previewStatus')) === 'preview: connected');

  await page.click('#leaveBtn');
  await page.waitForSelector('#entryScreen:not([hidden])');
  await waitFor('the preview socket closed', () => page.evaluate(() => window.__counts.open === 0), { timeout: 3000 });
  await sleep(1500);  // longer than the reconnect delay
  check('left: entry screen, no preview socket', (await onEntry(page)) &&
    (await page.evaluate(() => window.__counts.open)) === 0 && (await page.textContent('#roomStatus')) === '未入室');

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
