// Diagnostics of real programs against the local room service: a hardware fallback in a session
// posts its short report, "send log" uploads the session log with the diagnostic report, and the
// anomaly log goes out once at leave; MIRUN_HW_DEBUG=0 keeps the short reports off the service;
// after the user answers "no" to sending the log nothing is uploaded; closing the window sends the
// ICE statistics.
import { readdirSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import { runChecks, sleep, waitFor } from './room_harness.mjs';

const ROOM = 'DIAG23';

function uploads(room, kind) {
  const dir = join(room.work, 'service', kind);
  let names = [];
  try { names = readdirSync(dir).sort(); } catch { return []; }
  return names.map((n) => JSON.parse(readFileSync(join(dir, n), 'utf8')));
}

// Until the service has seen no upload for QUIET_MS.
const QUIET_MS = 2000;
async function quietUploads(room) {
  const last = () => room.service.lines.filter((l) => /upload bytes=|upload refused/.test(l.line)).at(-1)?.at ?? 0;
  await waitFor('no upload for a while', () => Date.now() - last() >= QUIET_MS, { timeout: 60000 });
}

await runChecks('diagnostic uploads', async (room, check) => {
  await room.startService();
  const a = await room.startProgram('alice');
  const b = await room.startProgram('bob', { MIRUN_HW_DEBUG: '0' });
  check('alice joins', !('err' in (await a.join(ROOM))));
  const idA = await a.userId();
  await room.waitJoined(ROOM, idA);
  check('bob joins', !('err' in (await b.join(ROOM))));
  await a.waitPeerLayer(await b.userId());

  // Both programs fall back from the hardware path here; only alice posts the short report.
  await a.proc.waitLine(/beta-log 送信完了 status=200/, { timeout: 60000 });
  const hw = uploads(room, 'beta-log').filter((u) => u.room === 'hw-debug');
  check('a fallback report arrives', hw.length >= 1 && hw[0].log.startsWith('=== Mirun (アプリ版 v0.8.5) HW デバッグ自動報告 ===\n'),
    JSON.stringify(hw).slice(0, 300));
  const bReported = b.proc.findLine(/🚨|フォールバック/);
  check('bob had a fallback too', !!bReported);
  check('bob posts no report to the service', !b.proc.findLine(/beta-log 送信/));
  const distinct = new Set(hw.map((u) => u.log));
  check('each distinct report once', distinct.size === hw.length, JSON.stringify(hw.map((u) => u.log.split('\n').pop())));

  const before = uploads(room, 'beta-log').length;
  check('send_beta_log accepted', !('err' in (await a.invoke('send_beta_log'))));
  const sent = await waitFor('the requested log', () => uploads(room, 'beta-log').slice(before).find((u) => u.room === ROOM));
  const report = sent.log.indexOf('\n[診断 v1]\n');
  check('the report stands before the timeline', report > 0 && report < sent.log.indexOf('\n\n[タイムライン]'), sent.log.slice(0, 400));
  const model = readFileSync('/proc/cpuinfo', 'utf8').match(/model name\s*:\s*(.*\S)/)?.[1];
  check('the CPU line names this machine', sent.log.includes(`\nCPU: ${model} / `), model);
  // Cores as distinct (package, core) pairs and the online processors, as the kernel lists them.
  const cpuinfo = readFileSync('/proc/cpuinfo', 'utf8').split('\n\n').filter((b) => /^processor\s*:/m.test(b));
  const field = (b, k) => b.match(new RegExp(`^${k}\\s*:\\s*(.*)$`, 'm'))?.[1];
  const cores = new Set(cpuinfo.map((b) => `${field(b, 'physical id')}/${field(b, 'core id')}`)).size;
  const counts = `${cpuinfo.some((b) => field(b, 'core id') !== undefined) ? `${cores}コア` : ''}${cpuinfo.length}スレッド`;
  check('the CPU line counts this machine\'s cores and threads', sent.log.includes(`\nCPU: ${model} / ${counts}\n`), counts);
  const memKb = Number(readFileSync('/proc/meminfo', 'utf8').match(/^MemTotal:\s*(\d+) kB/m)[1]);
  const memory = `\nメモリ: ${(memKb / 1048576).toFixed(1)}GB (`;
  check('the memory line shows this machine\'s memory', sent.log.includes(memory), memory);

  const beforeLeave = uploads(room, 'beta-log').length;
  check('leave accepted', !('err' in (await a.invoke('leave_room'))));
  const anomaly = await waitFor('the anomaly log', () =>
    uploads(room, 'beta-log').slice(beforeLeave).find((u) => u.log.startsWith('【HW異常検知・セッションログ自動送信】\n')));
  check('the anomaly log carries the room and the report', anomaly.room === ROOM && anomaly.log.includes('[診断 v1]'));
  await a.waitLobby();
  await a.invoke('leave_room');
  await sleep(3000);
  const anomalies = uploads(room, 'beta-log').filter((u) => u.log.startsWith('【HW異常検知'));
  check('exactly one anomaly log', anomalies.length === 1, String(anomalies.length));

  // Closing the window sends the ICE statistics of the session still open.
  const iceBefore = uploads(room, 'ice-stats').length;
  await b.proc.stop(15000);
  check('bob ended by itself', b.proc.exitCode === 0, String(b.proc.exitCode));
  const ice = uploads(room, 'ice-stats').slice(iceBefore);
  check('the ICE statistics arrive at close', ice.length === 1 && ice[0].legs >= 1, JSON.stringify(ice));

  // A "no" to sending the log: from then on nothing leaves the machine, neither the anomaly log at
  // leave, nor the reports of a source started later, nor the ICE statistics, nor anything at close.
  // Dave keeps carol company and posts no reports of his own.
  const [c, d] = await Promise.all([room.startProgram('carol'), room.startProgram('dave', { MIRUN_HW_DEBUG: '0' })]);
  await d.enter(ROOM);
  const t0 = Date.now();
  await c.enterByPage(ROOM);
  await c.proc.waitLine(/フォールバック/, { since: t0, timeout: 60000 });
  await c.proc.waitLine(/beta-log 送信完了/, { since: t0, timeout: 60000 });
  // Receiving dave's picture can post a report of its own; the "no" is given once carol has
  // settled, so that an upload already on its way is not taken for one made after the answer.
  await c.waitPeerLayer(await d.userId());
  await quietUploads(room);
  c.page.once('dialog', (dialog) => dialog.dismiss());
  const atNo = Date.now();
  await c.page.click('#leaveBtn');
  await c.page.waitForSelector('#entryScreen:not([hidden])');
  await c.waitLobby();
  const t1 = Date.now();
  await c.enterByPage(ROOM);
  await c.proc.waitLine(/フォールバック/, { since: t1, timeout: 60000 });
  await sleep(3000);
  await c.proc.stop(15000);
  // Every request the service saw, kept or refused for coming too often.
  const reached = room.service.lines.filter((l) => l.at >= atNo && /upload bytes=|upload refused/.test(l.line));
  check('nothing reaches the service after "no"', reached.length === 0, reached.map((l) => l.line).join(' | '));
});
