// What the page tests watch from outside the page: preview sockets and timers the page makes
// (counted by wrapping the constructors before any page script runs), and every bridge call the
// page sends (seen on the wire with Playwright's request routing, then passed on unchanged).

// Runs in the page before its scripts.
export function countingInit() {
  // `open`: sockets neither closed nor being closed by the page.
  const made = [];
  const counts = { get sockets() { return made.length; }, get open() { return made.filter((w) => w.readyState <= 1).length; }, intervals: [] };
  window.__counts = counts;
  const NativeWebSocket = window.WebSocket;
  window.WebSocket = class extends NativeWebSocket {
    constructor(...args) {
      super(...args);
      made.push(this);
    }
  };
  const nativeSetInterval = window.setInterval;
  window.setInterval = function (fn, ms, ...rest) {
    counts.intervals.push(ms);
    return nativeSetInterval.call(this, fn, ms, ...rest);
  };
}

// Records the page's calls of `commands` ({at, args} each) while passing them to the program.
export async function recordCalls(page, commands) {
  const calls = Object.fromEntries(commands.map((c) => [c, []]));
  await page.route(/\/invoke\/[a-z_]+$/, (route) => {
    const cmd = route.request().url().split('/').pop();
    if (calls[cmd]) calls[cmd].push({ at: Date.now(), args: JSON.parse(route.request().postData() || '{}') });
    return route.continue();
  });
  return calls;
}

// Records the program's answers to the page's hit tests ({at, args, answer} each, `at` when the
// page asked).
export async function recordHitTests(page) {
  const seen = [];
  await page.route(/\/invoke\/hit_test$/, async (route) => {
    const at = Date.now();
    const res = await route.fetch();
    const body = await res.text();
    seen.push({ at, args: JSON.parse(route.request().postData() || '{}'), answer: res.ok() ? JSON.parse(body) : { error: body } });
    return route.fulfill({ response: res, body });
  });
  return seen;
}

export const onEntry = (page) => page.isVisible('#entryScreen');
export const inRoom = (page) => page.isVisible('#roomScreen');
