// A room-wide photo taken from the host's page: every page in the room shows its countdown over
// the stage, inside the window whatever the side panel shows, and then the saved shot.
import { join } from 'node:path';
import { runChecks, sleep, waitFor } from './room_harness.mjs';

const ROOM = 'SHOT23';

// What the stage's countdown shows where the user can see it, or null.
const shownCountdown = (page) => page.evaluate(() => {
  const c = document.getElementById('stageCountdown');
  if (!c || c.hidden || !c.checkVisibility()) return null;
  const r = c.getBoundingClientRect();
  const inside = r.width > 0 && r.top >= 0 && r.left >= 0 && r.bottom <= innerHeight && r.right <= innerWidth;
  return inside ? c.textContent : null;
});

// A page watched every 100 ms until it tells the saved shot: the countdown numbers it showed.
async function watch(p) {
  const seen = new Set();
  let saved = false;
  for (const until = Date.now() + 15000; Date.now() < until && !saved;) {
    const n = await shownCountdown(p.page);
    if (n) seen.add(n);
    saved = await p.page.evaluate(() => !document.getElementById('photoResult').hidden);
    await sleep(100);
  }
  return { seen: [...seen], saved, after: await shownCountdown(p.page) };
}

await runChecks('a room-wide photo from the pages', async (room, check) => {
  await room.startService();
  const shots = (name) => join(room.work, `${name}-photos`);
  const [a, b] = await Promise.all(['alice', 'bob'].map((n) => room.startProgram(n, { MIRUN_PHOTO_DIR: shots(n) })));
  await a.enterByPage(ROOM);
  const idA = await a.userId();
  await room.waitJoined(ROOM, idA);
  await b.enterByPage(ROOM);
  await waitFor('bob knows alice as host', async () => (await b.state()).host_id === idA);
  await a.page.waitForSelector('body.host');

  await a.page.selectOption('#photoTimer', '3');
  await a.page.check('#photoAll');
  const watched = Promise.all([watch(a), watch(b)]);
  await a.page.click('#photoShoot');
  const results = await watched;
  for (const [p, r] of [[a, results[0]], [b, results[1]]]) {
    check(`${p.name}'s stage shows the countdown`, r.seen.length >= 2 && r.seen.every((n) => ['1', '2', '3'].includes(n)),
      r.seen.join());
    check(`${p.name}'s page tells the saved shot, the countdown gone`, r.saved && r.after === null, JSON.stringify(r));
  }
});
