// The room-item shrinker off the page's thread: loads the PNG encoder and runs the side ladder.
self.window = self;  // the encoder looks for its deflate library on `window`
importScripts('vendor/upng/pako.min.js', 'vendor/upng/UPNG.js', 'roomitem-shrink.js');
self.onmessage = (ev) => {
  const { frames, durations } = ev.data;
  self.postMessage(shrinkLadder(frames, durations, upngEncode));
};
