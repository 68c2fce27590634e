// For the scripts that start the program by themselves, outside a room: a shared-memory namespace
// of the script's own, the program's ending so that it takes its objects with it, and the
// namespace cleared afterwards.
import { readdirSync, rmSync } from 'node:fs';
import { basename } from 'node:path';

// Named after the script's work folder, which no other running test shares.
export const namespaceOf = (work) => basename(work);

// SIGTERM, and SIGKILL only when the program has not ended within the grace.
export async function endProgram(app, graceMs = 5000) {
  if (app.exitCode !== null || app.signalCode !== null) return;
  const exited = new Promise((resolve) => app.once('exit', resolve));
  app.kill('SIGTERM');
  let timer;
  const ended = await Promise.race([exited.then(() => true), new Promise((r) => { timer = setTimeout(r, graceMs, false); })]);
  clearTimeout(timer);
  if (!ended) {
    app.kill('SIGKILL');
    await exited;
  }
}

// Removes what is left in the namespace once nothing runs in it; returns the names, which a
// program that ended on SIGTERM should have left none of.
export function clearNamespace(ns) {
  const left = readdirSync('/dev/shm').filter((f) => f.startsWith(`${ns}.`) || f.startsWith(`sem.${ns}.`));
  for (const f of left) rmSync(`/dev/shm/${f}`, { force: true });
  return left;
}
