// The probe's stamped moving picture read back through the program's own Spout code: the stamp is
// the wall clock, survives the picture scaled down to a sixth, and is refused, not misread, in a
// picture caught between two stamps, in one whose low bits' cells come from the next picture,
// read half a cell off, or in the picture without a stamp. Run by test_spout_stamp.sh in namespaces of its own.
import { join } from 'node:path';
import { readFrameStamp, stampAge } from './picture_stamp.mjs';
import { grabSpoutSender, runChecks, sleep, startSpoutSender } from './room_harness.mjs';

// A box-averaged copy of an R, G, B, A frame, `factor` times smaller each way.
function shrunk(f, factor) {
  const w = Math.floor(f.w / factor), h = Math.floor(f.h / factor), rgba = new Uint8Array(w * h * 4);
  for (let y = 0; y < h; y++) {
    for (let x = 0; x < w; x++) {
      for (let c = 0; c < 4; c++) {
        let sum = 0;
        for (let dy = 0; dy < factor; dy++) for (let dx = 0; dx < factor; dx++) sum += f.rgba[((y * factor + dy) * f.w + x * factor + dx) * 4 + c];
        rgba[(y * w + x) * 4 + c] = Math.round(sum / factor / factor);
      }
    }
  }
  return { w, h, rgba };
}

// A frame of a's pixels where `fromA(x, y)`, b's elsewhere, or their mean with `fromA` unset.
function mixed(a, b, fromA) {
  const rgba = new Uint8Array(a.rgba.length);
  for (let i = 0; i < rgba.length; i++) {
    const p = i >> 2, x = p % a.w, y = (p - x) / a.w;
    rgba[i] = fromA ? (fromA(x, y) ? a.rgba[i] : b.rgba[i]) : (a.rgba[i] + b.rgba[i]) >> 1;
  }
  return { w: a.w, h: a.h, rgba };
}

await runChecks('stamped spout picture', async (room, check) => {
  // Unique on the machine: shared memory is not in the test's namespaces, and the PID is.
  const ns = `stamp-${room.id}`;
  await startSpoutSender(ns, 'Stamped', 1280, 720, 'move', ['bgra', 'stamp']);
  await startSpoutSender(ns, 'Plain', 1280, 720, 'move');
  const grab = (name, file) => {
    const f = grabSpoutSender(ns, name, join(room.work, file));
    return { f, at: Date.now() };
  };
  const stamped = (file) => {
    const g = grab('Stamped', file);
    return { ...g, stamp: readFrameStamp(g.f) };
  };
  // Apart far enough that many of the clock's bits differ, and the low byte always.
  const a = stamped('a.pam');
  let b;
  do {
    await sleep(700);
    b = stamped('b.pam');
  } while (a.stamp !== null && b.stamp !== null && a.stamp % 256 === b.stamp % 256);

  const ages = [a, b].map((g) => (g.stamp === null ? null : stampAge(g.stamp, g.at)));
  check('a stamp reads as the wall clock it was painted at', ages.every((ms) => ms !== null && ms < 2000), JSON.stringify(ages));
  check('later pictures carry later stamps', a.stamp !== null && b.stamp !== null && stampAge(a.stamp, b.at) > ages[1],
    `${a.stamp} then ${b.stamp}`);
  const small = shrunk(a.f, 6);
  check('the stamp survives the picture at a sixth of its size', readFrameStamp(small) === a.stamp, `${readFrameStamp(small)} for ${a.stamp}`);
  const inPart = { w: small.w * 2, h: small.h * 2, rgba: new Uint8Array(small.w * small.h * 16) };
  for (let y = 0; y < small.h; y++) inPart.rgba.set(small.rgba.subarray(y * small.w * 4, (y + 1) * small.w * 4), ((y + small.h) * inPart.w + small.w) * 4);
  check('the stamp reads from a layer\'s part of a frame', readFrameStamp(inPart, { x: 0.5, y: 0.5, w: 0.5, h: 0.5 }) === a.stamp);

  const halfCell = Math.round(a.f.w / 36);
  const refused = {
    'a picture between two stamps': mixed(a.f, b.f),
    // The cells of the stamp's low byte, the left half of its second row, from the next picture.
    'a picture whose low bits changed first': mixed(a.f, b.f, (x, y) => !(y >= a.f.h * (0.27 + 1 / 16) && x < a.f.w / 2)),
    'a picture half a cell off': { ...a.f, rgba: a.f.rgba.map((v, i) => a.f.rgba[Math.max(0, i - halfCell * 4)]) },
    'the picture without a stamp': grab('Plain', 'c.pam').f,
  };
  for (const [what, f] of Object.entries(refused)) {
    const read = readFrameStamp(f);
    check(`no stamp is read from ${what}`, read === null, `read ${read} (stamps ${a.stamp}, ${b.stamp})`);
  }
}, { deadlineMs: 60000 });
