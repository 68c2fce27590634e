// The preview's receiving half, off the page's script thread: its own socket to the program, the
// frame check, and the picture handed to the page as a transferred ImageBitmap. While the page is
// still drawing one picture only the newest frame that arrives meanwhile is kept, so a page that
// falls behind shows the latest canvas instead of a growing backlog. Started as a shared worker,
// each page that connects gets a connection of its own, as with a dedicated one.
'use strict';

const MAGIC = 0x4d524e01;
const RECONNECT_MS = 1000;

function previewClient(post) {
  let url = '';
  let socket = null;
  let wanted = false;
  let retry = null;
  let inFlight = false;  // a picture the page hasn't confirmed yet
  let pending = null;    // the newest frame that came meanwhile

  function drawn() {
    inFlight = false;
    const next = pending;
    pending = null;
    if (next) decode(next);
  }

  function connect() {
    retry = null;
    const s = new WebSocket(url);
    s.binaryType = 'arraybuffer';
    socket = s;
    let opened = false;
    s.onopen = () => {
      opened = true;
      if (socket === s) post({ type: 'status', state: 'connected' });
    };
    s.onmessage = (ev) => { if (socket === s) receive(ev.data); };
    s.onclose = () => {
      if (socket !== s) return;  // one the page let go of
      socket = null;
      if (!wanted) return;
      // Closed before it opened: down, or refused (some engines give workers no origin).
      post({ type: 'status', state: opened ? 'reconnecting' : 'refused' });
      retry = setTimeout(connect, RECONNECT_MS);
    };
  }

  function receive(buf) {
    if (!(buf instanceof ArrayBuffer) || buf.byteLength < 8) return;
    const view = new DataView(buf);
    if (view.getUint32(0, true) !== MAGIC) return;
    const w = view.getUint16(4, true);
    const h = view.getUint16(6, true);
    if (w === 0 || h === 0 || buf.byteLength < 8 + w * h * 4) return;
    const frame = { buf, w, h };
    if (inFlight) pending = frame;
    else decode(frame);
  }

  function decode({ buf, w, h }) {
    inFlight = true;
    createImageBitmap(new ImageData(new Uint8ClampedArray(buf, 8, w * h * 4), w, h)).then((bitmap) => {
      post({ type: 'frame', bitmap, w, h }, [bitmap]);
    }, drawn);
  }

  return (ev) => {
    const m = ev.data || {};
    if (m.type === 'open') {
      url = m.url;
      wanted = true;
      if (!socket && retry === null) connect();
    } else if (m.type === 'close') {
      wanted = false;
      clearTimeout(retry);
      retry = null;
      pending = null;
      const s = socket;
      socket = null;
      if (s) s.close();
    } else if (m.type === 'drawn') {
      drawn();
    }
  };
}

if (typeof SharedWorkerGlobalScope !== 'undefined' && self instanceof SharedWorkerGlobalScope) {
  self.onconnect = (ev) => {
    const port = ev.ports[0];
    port.onmessage = previewClient((m, transfer) => port.postMessage(m, transfer || []));
  };
} else {
  self.onmessage = previewClient((m, transfer) => self.postMessage(m, transfer || []));
}
