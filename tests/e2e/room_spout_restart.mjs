// The avatar program restarts its Spout sender while its user is in a room, in the ways such a
// program does: stopped and started again, killed with its blocks and name left behind, started
// again before the old one is gone, at another size or in another pixel format, or made afresh
// inside its own process. Each time the sender's moving picture is back on the user's own stage
// (the preview, the stage in the page and "Mirun Out") as on the peer's, within seconds. Run by
// test_room_spout_restart.sh in namespaces of its own.
import { join } from 'node:path';
import { grabSpoutSender, runChecks, sleep, startSpoutSender, waitFor } from './room_harness.mjs';

const ROOM = 'SPR234';
const SENDER = 'Probe Cam';
const BACK_WITHIN = 8000;

// The probe's white block bouncing across the top of its picture: how many white pixels the top
// 40 % of a layer's rect holds and where they lie across it (a fraction of the width). Nothing
// else on these stages is white there, so a block that moves is the sender's picture, live.
function whiteBlock({ w, h, rgba }, rect) {
  const x0 = Math.max(0, Math.round(rect.x * w)), x1 = Math.min(w, Math.round((rect.x + rect.w) * w));
  const y0 = Math.max(0, Math.round(rect.y * h)), y1 = Math.min(h, Math.round((rect.y + rect.h * 0.4) * h));
  let n = 0, sum = 0;
  for (let y = y0; y < y1; y++) {
    for (let x = x0; x < x1; x++) {
      const i = (y * w + x) * 4;
      if (rgba[i] > 245 && rgba[i + 1] > 245 && rgba[i + 2] > 245) { n++; sum += x; }
    }
  }
  return { white: n, at: n ? sum / n / w : -1 };
}

// The page's own stage: the preview canvas as the page drew it.
async function pageFrame(page) {
  const f = await page.evaluate(() => {
    const c = document.getElementById('preview');
    if (!c || !c.width) return null;
    const copy = document.createElement('canvas');
    copy.width = c.width;
    copy.height = c.height;
    const g = copy.getContext('2d');
    g.drawImage(c, 0, 0);
    const d = g.getImageData(0, 0, c.width, c.height).data;
    let bin = '';
    for (let i = 0; i < d.length; i += 32768) bin += String.fromCharCode.apply(null, d.subarray(i, i + 32768));
    return { w: c.width, h: c.height, b64: btoa(bin) };
  });
  return f && { w: f.w, h: f.h, rgba: Buffer.from(f.b64, 'base64') };
}

await runChecks('a Spout sender restarted in the room', async (room, check) => {
  // Unique on the machine: shared memory is not in the test's namespaces, and the PID is.
  const ns = `spr-${room.work.split('/').pop()}`;
  let probe = await startSpoutSender(ns, SENDER, 320, 180, 'move', ['bgra', 480, 270]);
  await room.startService();
  // The viewer shows no picture of its own, so nothing on the caster's stage can pass for the
  // caster's picture.
  const [a, b] = await Promise.all([
    room.startProgram('caster', { MIRUN_SHM_NAMESPACE: ns, MIRUN_DEBUG_SOURCE: '' }),
    room.startProgram('viewer', { MIRUN_DEBUG_SOURCE: 'off' }),
  ]);
  const [own, theirs] = await Promise.all([a.openPreview(), b.openPreview()]);
  // The caster is a guest, entering from its page, which takes the one sender there is by name.
  await b.enter(ROOM);
  await waitFor('the viewer hosts', async () => (await b.state()).is_host);
  await a.enterByPage(ROOM);
  const idA = await a.userId();
  check('the page chose the sender by its name', !!(await a.proc.waitLine(/set_capture_source kind=spout$/).catch(() => null)));
  const outName = /name=(Mirun Out.*?) width=/.exec((await a.proc.waitLine(/spout sender 登録 name=Mirun Out/)).line)[1];

  const rectOf = async (p, name) => {
    const l = ((await p.state()).layers ?? []).find((x) => x.name === name);
    if (!l) throw new Error(`no layer ${name}`);
    return l.rect;
  };
  const stages = {
    'the caster\'s preview': async () => [own.frame, await rectOf(a, SENDER)],
    'the caster\'s page': async () => [await pageFrame(a.page), await rectOf(a, SENDER)],
    'the caster\'s "Mirun Out"': async () => [grabSpoutSender(ns, outName, join(room.work, 'out.pam')), await rectOf(a, SENDER)],
    'the viewer\'s stage': async () => [theirs.frame, await rectOf(b, `peer:${idA}`)],
  };
  // The block seen at two places in a row on one stage.
  const live = (stage, timeout) => {
    let before = null;
    return waitFor(`the sender's picture moving on ${stage}`, async () => {
      const [frame, rect] = await stages[stage]();
      if (!frame) throw new Error('no picture yet');
      const now = whiteBlock(frame, rect);
      const moved = before && before.white > 20 && now.white > 20 && Math.abs(now.at - before.at) > 0.002;
      before = now;
      if (moved) return true;
      throw new Error(JSON.stringify(now));
    }, { timeout, interval: 300 }).then(() => true, (e) => e.message);
  };
  const allLive = async (what, timeout) => {
    const seen = await Promise.all(Object.keys(stages).map((s) => live(s, timeout)));
    Object.keys(stages).forEach((s, i) => check(`${what}: on ${s}`, seen[i] === true, seen[i]));
  };
  await allLive('at the start', 40000);

  const ended = (p) => new Promise((r) => (p.exitCode !== null || p.signalCode !== null ? r() : p.once('exit', r)));
  const anew = async (signal, gap, more = ['bgra']) => {
    probe.kill(signal);
    await ended(probe);
    await sleep(gap);
    probe = await startSpoutSender(ns, SENDER, 320, 180, 'move', more);
  };
  const inProcess = (signal) => new Promise((resolve) => {
    probe.stdout.on('data', function told(d) {
      if (!String(d).includes('restarted')) return;
      probe.stdout.off('data', told);
      resolve();
    });
    probe.kill(signal);
  });
  const rounds = [
    ['stopped and started at once', () => anew('SIGTERM', 0)],
    ['killed, leaving its blocks and name, and started at once', () => anew('SIGKILL', 0)],
    ['killed, and started 3 s later at another size', () => anew('SIGKILL', 3000, ['bgra', 480, 270])],
    ['started again before the old one is gone', async () => {
      const old = probe;
      probe = await startSpoutSender(ns, SENDER, 320, 180, 'move', ['bgra', 480, 270]);
      old.kill('SIGKILL');
      await ended(old);
    }],
    ['made afresh in its process at another size', () => inProcess('SIGUSR1')],
    ['made afresh in its process, the new one before the old one goes', () => inProcess('SIGUSR2')],
    ['started again in another pixel format', () => anew('SIGTERM', 0, ['rgba'])],
  ];
  for (const [what, restart] of rounds) {
    await restart();
    await allLive(what, BACK_WITHIN);
  }
  // Ended as it ends itself, so its blocks go with the program's.
  probe.kill('SIGTERM');
  await ended(probe);
}, { deadlineMs: 150000 });
