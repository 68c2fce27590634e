// What processes hold in memory, read from /proc: the benchmarks' memory figures and their
// explanation by kind of mapping.
import { readFileSync } from 'node:fs';

// Resident, proportional (shared pages split between their users) and peak resident memory, MB.
export function memoryOf(pids) {
  let rss = 0, pss = 0, hwm = 0;
  for (const pid of pids) {
    try {
      const status = readFileSync(`/proc/${pid}/status`, 'utf8');
      rss += Number(/VmRSS:\s+(\d+)/.exec(status)?.[1] ?? 0);
      hwm += Number(/VmHWM:\s+(\d+)/.exec(status)?.[1] ?? 0);
      pss += Number(/Pss:\s+(\d+)/.exec(readFileSync(`/proc/${pid}/smaps_rollup`, 'utf8'))?.[1] ?? 0);
    } catch {}
  }
  return { rss: rss / 1024, pss: pss / 1024, hwm: hwm / 1024 };
}

// What a program's proportional memory is made of, MB by kind of mapping: the explanation beside
// the figure. Anonymous memory is the heap, thread stacks and the large blocks mapped apart.
const MEMORY_KINDS = [
  ['shared pictures', /^\/dev\/shm\/|^\/memfd:/],
  ['GPU driver', /\/dri\/|libLLVM|libgallium|mesa|swrast|libGL|libEGL/],
  ['codecs', /libav|libx264|libswscale|libopus/],
  ['cut-out (OpenCV)', /libopencv/],
  ['real-time stack', /libgst|gstreamer|libnice|libsrtp|libusrsctp|libssl|libcrypto/],
  ['fonts and text', /\.tt[fc]$|\.otf$|fontconfig|libpango|libharfbuzz|libfreetype|libcairo/],
  ['other code and data', /^\//],
];

export function memoryParts(pid) {
  const parts = Object.fromEntries([...MEMORY_KINDS.map(([k]) => [k, 0]), ['anonymous (heap, stacks)', 0]]);
  let kind = null;
  try {
    for (const line of readFileSync(`/proc/${pid}/smaps`, 'utf8').split('\n')) {
      const head = /^[0-9a-f]+-[0-9a-f]+ \S+ \S+ \S+ \d+\s*(.*)$/.exec(line);
      if (head) {
        const path = head[1].trim();
        kind = MEMORY_KINDS.find(([, re]) => re.test(path))?.[0] ?? 'anonymous (heap, stacks)';
      } else if (kind && line.startsWith('Pss:')) {
        parts[kind] += Number(/Pss:\s+(\d+)/.exec(line)[1]) / 1024;
      }
    }
  } catch {}
  return parts;
}
