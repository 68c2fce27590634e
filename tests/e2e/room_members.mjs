// Who is in the room, through three real programs driven from their pages: a joiner of a locked
// room is told so and stays on the entry screen, and gets in once the room is open; a participant
// without a source is on every participants strip and the host can remove it from there; one who
// leaves and one who is removed are gone from every stage and strip at once, not when their path
// times out. Run by test_room_members.sh in namespaces of its own.
import { Program, regionStats, runChecks, sleep, waitFor } from './room_harness.mjs';
import { inRoom, onEntry } from './page_probe.mjs';

const ROOM = 'MBR234';
const GONE_TIMEOUT = 10000;  // a lingering picture stayed for about 50 s

// The ids on the participants strip (the own entry has none) and the count it shows.
const strip = (p) => p.page.evaluate(() => ({
  ids: [...document.querySelectorAll('#peerList li[data-peer]')].map((li) => li.dataset.peer).sort(),
  entries: document.querySelectorAll('#peerList li').length,
  count: document.getElementById('peerCount').textContent.trim(),
}));

// The share of the rectangle's pixels that show the test pattern, leaving out what lies under the
// layers the program has now (which may have moved into the free place).
function patternLeft(frame, rect, layers) {
  const covered = (fx, fy) => layers.some(({ rect: r }) => fx >= r.x && fx < r.x + r.w && fy >= r.y && fy < r.y + r.h);
  let n = 0, hit = 0;
  const x0 = Math.floor(rect.x * frame.w), x1 = Math.ceil((rect.x + rect.w) * frame.w);
  const y0 = Math.floor(rect.y * frame.h), y1 = Math.ceil((rect.y + rect.h) * frame.h);
  for (let y = Math.max(0, y0); y < Math.min(frame.h, y1); y += 2) {
    for (let x = Math.max(0, x0); x < Math.min(frame.w, x1); x += 2) {
      if (covered(x / frame.w, y / frame.h)) continue;
      n++;
      if (regionStats(frame, x, y, x + 1, y + 1).saturatedShare > 0) hit++;
    }
  }
  return n === 0 ? 0 : hit / n;
}

// Waits until the departed participant has no layer, no picture where its layer was and no entry
// on the strip of `p`; logs how long that took.
async function waitGone(p, id, rect, since, check, what) {
  const label = `${what}: ${p.name} no longer shows ${id}`;
  try {
    const preview = await p.openPreview();
    await waitFor(label, async () => {
      const s = await p.state();
      const layers = s.layers ?? [];
      if (layers.some((l) => l.name === `peer:${id}`)) throw new Error('its layer is still there');
      if ((s.members ?? []).some((m) => m.id === id)) throw new Error('still a member');
      if ((await strip(p)).ids.includes(id)) throw new Error('still on the strip');
      const f = preview.frame;
      if (!f || f.at < Date.now() - 2000) throw new Error('no fresh preview frame');
      const left = patternLeft(f, rect, layers);
      if (left > 0.05) throw new Error(`the picture still covers ${Math.round(left * 100)}% of its place`);
      return true;
    }, { timeout: GONE_TIMEOUT, interval: 100 });
    console.log(`${what}: gone from ${p.name}'s stage and strip after ${Date.now() - since} ms`);
    check(label, true);
  } catch (e) {
    check(label, false, e.message);
  }
}

// Waits for the other's picture on each watcher's stage and returns where it is, per watcher.
async function picturesOf(id, watchers) {
  const rects = new Map();
  await Promise.all(watchers.map(async (w) => {
    await w.waitPatternAt(`peer:${id}`, 60000);
    rects.set(w, (await w.waitPeerLayer(id)).rect);
  }));
  return rects;
}

await runChecks('room members', async (room, check) => {
  await room.startService();
  const [alice, bob, carol] = await Promise.all([
    room.startProgram('alice', { MIRUN_GPU: '0' }),
    room.startProgram('bob', { MIRUN_GPU: '0' }),
    room.startProgram('carol', { MIRUN_GPU: '0', MIRUN_DEBUG_SOURCE: 'off' }),
  ]);
  for (const p of [alice, bob, carol]) p.page.on('dialog', (d) => d.dismiss());
  await carol.must('set_capture_source', { kind: 'off', value: null });  // shows no avatar: sends nothing
  await alice.enterByPage(ROOM);
  await waitFor('alice hosts', async () => (await alice.state()).is_host);
  await bob.enterByPage(ROOM);
  const [idA, idB] = [await alice.userId(), await bob.userId()];
  await alice.waitPeerLayer(idB, 40000);

  // A locked room: the joiner hears so from its page and stays on the entry screen, for good.
  await waitFor('alice\'s page knows it hosts', () => alice.page.isVisible('#roomLockBtn'));
  await alice.page.click('#roomLockBtn');
  await waitFor('the room locked', async () => (await alice.state()).room_locked === true, { timeout: 15000 });
  const locked = Date.now();
  const knocked = Date.now();
  await carol.page.waitForSelector('body.ready');
  await carol.page.fill('#entryCode', ROOM);
  await carol.page.click('#joinBtn');
  const idC = await carol.userId();
  const lockedText = await carol.page.evaluate(() => t('room.room_locked_msg'));
  try {
    await waitFor('carol back on the entry screen, told the room is locked', async () =>
      (await onEntry(carol.page)) && (await carol.page.textContent('#entryError')) === lockedText, { timeout: 15000 });
    check('a locked room: the joiner is told and back on the entry screen', true);
  } catch (e) {
    check('a locked room: the joiner is told and back on the entry screen', false, e.message);
  }
  await sleep(Math.max(0, locked + 3500 - Date.now()));  // the service takes one lock change in 3 s
  const refusals = room.service.lines.filter((l) => l.at >= knocked && l.line.includes(`room locked room=${ROOM} user=${idC}`));
  check('a locked room: the joiner knocks once', refusals.length === 1, `${refusals.length} refusals`);
  await alice.page.click('#roomLockBtn');
  await waitFor('the room open', async () => (await alice.state()).room_locked === false, { timeout: 15000 });
  const opened = Date.now();
  await carol.enterByPage(ROOM);
  await room.waitJoined(ROOM, idC, opened);
  check('once the room is open the joiner gets in', await inRoom(carol.page));

  // Everyone the room lists is on every strip; carol sends no picture and has no layer.
  const everyone = [alice, bob, carol];
  const ids = new Map([[alice, idA], [bob, idB], [carol, idC]]);
  const listed = room.service.findLine(new RegExp(`joined room=${ROOM} user=${idC} members=3`), opened);
  check('the service lists three members', !!listed);
  for (const p of everyone) {
    const others = everyone.filter((o) => o !== p).map((o) => ids.get(o)).sort();
    try {
      await waitFor(`${p.name}'s strip lists everyone`, async () => {
        const s = await strip(p);
        if (JSON.stringify(s.ids) === JSON.stringify(others) && s.entries === 3 && s.count.startsWith('3')) return s;
        throw new Error(JSON.stringify(s));
      }, { timeout: 30000 });
      check(`${p.name}'s strip lists all three`, true);
    } catch (e) {
      check(`${p.name}'s strip lists all three`, false, e.message);
    }
  }
  check('the participant without a source has no layer',
    !Program.peerLayers(await alice.state()).some((l) => l.name === `peer:${idC}`));
  const carolRow = `#peerList li[data-peer="${idC}"]`;
  check('the host has its tools on the entry without a source',
    await alice.page.isVisible(`${carolRow} .transfer-btn`) && await alice.page.isVisible(`${carolRow} .kick-btn`));
  check('a participant has no host tools on the strip', !(await bob.page.isVisible('#peerList .kick-btn')) &&
    !(await bob.page.isVisible('#peerList .transfer-btn')));

  // Bob leaves: his picture goes from the others' stages at once.
  let rects = await picturesOf(idB, [alice, carol]);
  let since = Date.now();
  await bob.page.click('#leaveBtn');
  await waitFor('bob on the entry screen', () => onEntry(bob.page), { timeout: 10000 });
  await Promise.all([alice, carol].map((p) => waitGone(p, idB, rects.get(p), since, check, 'left')));

  // Bob again, removed by the host from the strip: gone just as fast.
  const back = Date.now();
  await bob.enterByPage(ROOM);
  await room.waitJoined(ROOM, idB, back);
  rects = await picturesOf(idB, [alice, carol]);
  await waitFor('bob back on alice\'s strip', async () => (await strip(alice)).ids.includes(idB), { timeout: 20000 });
  since = Date.now();
  await alice.page.click(`#peerList li[data-peer="${idB}"] .kick-btn`, { timeout: 10000 });
  await alice.page.click(`#peerList li[data-peer="${idB}"] .kick-menu button[data-duration="300"]`, { timeout: 5000 });
  await waitFor('bob removed, on the entry screen', () => onEntry(bob.page), { timeout: 15000 })
    .then(() => check('the host removes a participant from the strip', true),
      (e) => check('the host removes a participant from the strip', false, e.message));
  // The service had the kick by the time bob was out; clicks on a loaded machine may have come
  // well after `since`.
  const kicked = Date.now();
  await Promise.all([alice, carol].map((p) => waitGone(p, idB, rects.get(p), since, check, 'removed')));

  // Carol, without a source, removed from the strip as well (the service takes one kick in 3 s).
  await sleep(Math.max(0, kicked + 3500 - Date.now()));
  try {
    await alice.page.click(`${carolRow} .kick-btn`, { timeout: 10000 });
    await alice.page.click(`${carolRow} .kick-menu button[data-duration="-1"]`, { timeout: 5000 });
    await waitFor('carol removed, on the entry screen', () => onEntry(carol.page), { timeout: 15000 });
    await waitFor('alice alone on her strip', async () => (await strip(alice)).entries === 1, { timeout: GONE_TIMEOUT });
    check('the participant without a source is removed by the host', true);
  } catch (e) {
    check('the participant without a source is removed by the host', false, e.message);
  }
}, { deadlineMs: 240000 });
