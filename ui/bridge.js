// The one way the pages reach the program. The same call works in the desktop window (a script
// message handler that replies) and in a browser served by the loopback shell (a POST beside the
// page). A refused call rejects with the error text as a string.
(function () {
  const webkit = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.bridge;

  async function viaWebKit(command, args) {
    try {
      return JSON.parse(await webkit.postMessage({ cmd: command, args: args }));
    } catch (err) {
      throw (err && err.message !== undefined) ? err.message : String(err);
    }
  }

  async function viaHttp(command, args) {
    let res;
    try {
      res = await fetch('invoke/' + encodeURIComponent(command), {
        method: 'POST',
        headers: { 'Content-Type': 'application/json' },
        body: JSON.stringify(args),
        cache: 'no-store',
      });
    } catch (err) {
      throw 'bridge unreachable: ' + err;
    }
    const text = await res.text();
    let value;
    try {
      value = text === '' ? null : JSON.parse(text);
    } catch (_) {
      value = text;
    }
    if (res.ok) return value;
    throw typeof value === 'string' ? value : text;
  }

  // A browser page has no native window over its stage: what only the desktop window can show,
  // the page says so.
  window.inBrowserShell = !webkit;

  window.invoke = function invoke(command, args) {
    const payload = args === undefined ? {} : args;
    return webkit ? viaWebKit(command, payload) : viaHttp(command, payload);
  };
})();
