// The stage's paint rate with the program's own preview in headless Chromium, run by
// stage_paint_bench.sh: one program in a room, its page on the room screen. Reported: the rate the
// preview server sends (a second client on the same port), the rate the page paints, the page's
// main-thread time per painted frame (all its tasks: receiving, painting, polling, garbage
// collection) and the paint call alone.
import { runChecks, sleep, waitFor } from '../tests/e2e/room_harness.mjs';

const seconds = Number(process.env.STAGE_BENCH_SECONDS ?? 10);

// Counts and times the page's preview paints.
function paintProbe() {
  const probe = { paints: 0, paintMs: 0 };
  window.__paint = probe;
  const native = CanvasRenderingContext2D.prototype.putImageData;
  CanvasRenderingContext2D.prototype.putImageData = function (...args) {
    const t0 = performance.now();
    native.apply(this, args);
    probe.paintMs += performance.now() - t0;
    probe.paints++;
  };
}

await runChecks('stage paint benchmark', async (room, check) => {
  await room.startService();
  const p = await room.startProgram('stage', {}, { initScript: paintProbe });
  const page = p.page;
  await page.setViewportSize({ width: 1480, height: 900 });
  await page.waitForSelector('body.ready');
  await page.fill('#entryCode', 'PNT234');
  await page.click('#joinBtn');
  await page.waitForSelector('#roomScreen:not([hidden])');
  const reader = await p.openPreview();
  await waitFor('preview frames on the page', () => page.evaluate(() => window.__paint.paints > 30), { timeout: 60000 });
  await sleep(2000);

  const cdp = await page.context().newCDPSession(page);
  await cdp.send('Performance.enable');
  const taskSeconds = async () => (await cdp.send('Performance.getMetrics')).metrics.find((m) => m.name === 'TaskDuration').value;
  const before = { page: await page.evaluate(() => ({ ...window.__paint })), sent: reader.frames, task: await taskSeconds(), at: Date.now() };
  await sleep(seconds * 1000);
  const after = { page: await page.evaluate(() => ({ ...window.__paint })), sent: reader.frames, task: await taskSeconds(), at: Date.now() };
  const size = await page.evaluate(() => [document.getElementById('preview').width, document.getElementById('preview').height]);
  const state = await p.state();

  const span = (after.at - before.at) / 1000;
  const painted = after.page.paints - before.page.paints;
  const rows = {
    preview: `${size[0]}x${size[1]}`,
    output_fps: state.output_fps,
    server_fps: ((after.sent - before.sent) / span).toFixed(1),
    painted_fps: (painted / span).toFixed(1),
    main_thread_ms_per_frame: (((after.task - before.task) * 1000) / painted).toFixed(2),
    paint_call_ms_per_frame: ((after.page.paintMs - before.page.paintMs) / painted).toFixed(2),
  };
  console.log(JSON.stringify(rows));
  check('frames painted', painted > 0);
}, { deadlineMs: 240000 });
