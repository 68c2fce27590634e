// The room-item shrinker off the page's thread: decodes the file, loads the PNG encoder and runs
// the side ladder. Anything but a picture that won't decode is a failure of the worker, and the
// page then does the same work itself.
self.window = self;  // the encoder looks for its deflate library on `window`
importScripts('vendor/upng/pako.min.js', 'vendor/upng/UPNG.js', 'roomitem-shrink.js');
self.onmessage = async (ev) => {
  const { bytes, type } = ev.data;
  try {
    if (typeof ImageDecoder === 'undefined' || !(await ImageDecoder.isTypeSupported(type))) throw new Error(`no decoder for ${type}`);
    let frames;
    try {
      frames = await itemFrames(bytes, type, 512);
    } catch (e) {
      self.postMessage({ reason: 'decode', tries: [], frames: 0 });
      return;
    }
    self.postMessage({ ...shrinkLadder(frames, frames.map((f) => f.durMs), upngEncode), frames: frames.length });
  } catch (e) {
    self.postMessage({ failed: String(e?.message ?? e) });
  }
};
