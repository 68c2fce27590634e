// What the page tests watch from outside the page: preview sockets and timers the page makes
// (counted by wrapping the constructors before any page script runs, in the page and in any
// worker, dedicated or shared, it starts), and every bridge call the page sends (seen on the wire
// with Playwright's request routing, then passed on unchanged).

// Runs in the page before its scripts.
export function countingInit() {
  // `open`: sockets neither closed nor being closed.
  const made = [];
  const inWorkers = new Map();  // worker -> {made, open}
  const fromWorkers = (k) => [...inWorkers.values()].reduce((n, c) => n + c[k], 0);
  const counts = {
    get sockets() { return made.length + fromWorkers('made'); },
    get open() { return made.filter((w) => w.readyState <= 1).length + fromWorkers('open'); },
    intervals: [],
  };
  window.__counts = counts;
  const countSockets = (report) => {
    const Native = self.WebSocket;
    const all = [];
    self.WebSocket = class extends Native {
      constructor(...args) {
        super(...args);
        all.push(this);
        this.addEventListener('close', () => report(all));
        report(all);
      }

      close(...args) {
        super.close(...args);
        report(all);
      }
    };
  };
  countSockets(() => {});
  const NativeWebSocket = window.WebSocket;
  window.WebSocket = class extends NativeWebSocket {
    constructor(...args) {
      super(...args);
      made.push(this);
    }
  };
  // A worker starts from a small script that counts its sockets, reports them with a message of
  // its own, then loads the page's worker script.
  const NativeWorker = window.Worker;
  window.Worker = class extends NativeWorker {
    constructor(url, options) {
      const report = (all) => self.postMessage({ type: '__sockets', made: all.length, open: all.filter((w) => w.readyState <= 1).length });
      const boot = `(${countSockets})(${report}); importScripts(${JSON.stringify(new URL(url, location.href).href)});`;
      super(URL.createObjectURL(new Blob([boot], { type: 'text/javascript' })), options);
      inWorkers.set(this, { made: 0, open: 0 });
      this.addEventListener('message', (ev) => {
        if (ev.data && ev.data.type === '__sockets') inWorkers.set(this, { made: ev.data.made, open: ev.data.open });
      });
    }
  };
  // A shared worker the same way, reporting to every page port that connected.
  const NativeSharedWorker = window.SharedWorker;
  if (NativeSharedWorker) {
    window.SharedWorker = class extends NativeSharedWorker {
      constructor(url, options) {
        const report = (all) => {
          for (const p of self.__ports) p.postMessage({ type: '__sockets', made: all.length, open: all.filter((w) => w.readyState <= 1).length });
        };
        const boot = `self.__ports = []; self.addEventListener('connect', (e) => self.__ports.push(e.ports[0]));
          (${countSockets})(${report}); importScripts(${JSON.stringify(new URL(url, location.href).href)});`;
        super(URL.createObjectURL(new Blob([boot], { type: 'text/javascript' })), options);
        inWorkers.set(this, { made: 0, open: 0 });
        this.port.addEventListener('message', (ev) => {
          if (ev.data && ev.data.type === '__sockets') inWorkers.set(this, { made: ev.data.made, open: ev.data.open });
        });
      }
    };
  }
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

// Every Japanese text the page shows: the visible text of each element, placeholders and titles.
export function japaneseShown(page) {
  return page.evaluate(() => {
    const jp = /[\u3040-\u30ff\u3400-\u9fff\uff01-\uff5e]/;
    const out = [];
    for (const el of document.querySelectorAll('body *')) {
      if (!el.checkVisibility?.()) continue;
      const own = [...el.childNodes].filter((n) => n.nodeType === 3).map((n) => n.textContent).join('').trim();
      for (const text of [own, el.placeholder, el.title]) if (text && jp.test(text)) out.push(`${el.id || el.tagName}: ${text}`);
    }
    return out;
  });
}
