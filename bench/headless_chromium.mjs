// One headless Chromium for a benchmark's browser side: launched on a profile of its own with
// `extraArgs`, handed to `body`, closed and its profile removed; the process ends with 1 on a
// failure, named on stderr.
import { createRequire } from 'node:module';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

const { chromium } = createRequire(join(import.meta.dirname, '../tests/e2e/package.json'))('playwright-core');
const ARGS = ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
  '--disable-background-networking', '--disable-component-update', '--disable-sync',
  '--disable-features=WebRtcHideLocalIpsWithMdns'];

export async function withChromium(name, extraArgs, body) {
  const work = mkdtempSync(join(tmpdir(), `${name}-`));
  let failed = false;
  try {
    const context = await chromium.launchPersistentContext(join(work, 'profile'),
      { executablePath: '/usr/bin/chromium', headless: true, args: [...ARGS, ...extraArgs] });
    await body(context);
    await context.close();
  } catch (err) {
    console.error(`FAIL: ${err.stack ?? err}`);
    failed = true;
  } finally {
    rmSync(work, { recursive: true, force: true });
  }
  process.exit(failed ? 1 : 0);
}
