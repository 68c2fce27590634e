// An X server of the test's own (Xvfb) with windows showing pictures; stop() ends them all.
import { spawn, execFileSync } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { waitFor } from './room_harness.mjs';

export class XDisplay {
  constructor() {
    this.work = mkdtempSync(join(tmpdir(), 'mirun-x-'));
    this.started = [];
    this.display = '';
    process.on('exit', () => this.stop());
  }

  // Xvfb picks its own display number; the display is ready once a client can open it.
  async start() {
    const x = spawn('Xvfb', ['-displayfd', '1', '-screen', '0', '1920x1080x24', '-nolisten', 'tcp'],
      { stdio: ['ignore', 'pipe', 'ignore'] });
    this.started.push(x);
    let out = '';
    x.stdout.on('data', (c) => (out += c));
    this.display = await waitFor('a display number from Xvfb', () => /^\d+\n/.test(out) && `:${out.trim()}`, { timeout: 30000 });
    await waitFor('the display to answer', () => {
      try { execFileSync('xdpyinfo', [], { env: { ...process.env, DISPLAY: this.display }, stdio: 'ignore', timeout: 5000 }); return true; } catch { return false; }
    }, { timeout: 30000 });
    return this.display;
  }

  // A window showing a picture: a uniform grey bar of `bar` rows over a red body.
  async openWindow(title, w, h, bar) {
    const env = { ...process.env, DISPLAY: this.display };
    const file = join(this.work, `${title.replace(/\W/g, '_')}.png`);
    execFileSync('convert', ['-size', `${w}x${h}`, 'xc:#e61e1e', '-fill', '#808080', '-draw', `rectangle 0,0 ${w - 1},${bar - 1}`, file]);
    const p = spawn('display', ['-borderwidth', '0', '-title', title, '-geometry', '+0+0', file], { env, stdio: 'ignore' });
    this.started.push(p);
    // Each look is bounded: one that never hears back from the server would stall the wait.
    await waitFor(`window ${title}`, () => {
      try {
        return execFileSync('xdotool', ['search', '--name', `^${title}$`],
          { env, timeout: 5000, stdio: ['ignore', 'pipe', 'ignore'] }).length > 0;
      } catch {
        return false;
      }
    }, { timeout: 30000 });
  }

  // Ends what was started, the last first (the X server after its clients), each with SIGTERM and
  // a short wait, so that programs let go of their shared memory.
  async end(graceMs = 3000) {
    for (const p of [...this.started].reverse()) {
      if (p.exitCode !== null || p.signalCode !== null) continue;
      const exited = new Promise((resolve) => p.once('exit', resolve));
      p.kill('SIGTERM');
      await Promise.race([exited, new Promise((resolve) => setTimeout(resolve, graceMs))]);
    }
    this.stop();
  }

  stop() {
    for (const p of this.started) try { p.kill('SIGKILL'); } catch {}
    this.started = [];
    rmSync(this.work, { recursive: true, force: true });
  }
}
