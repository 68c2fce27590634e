// A program's own way to the room service, which a test can cut: open connections end and new
// ones are refused until it is restored; or hold: a new connection's request goes through and what
// the program sends after it waits until the hold ends. The program's MIRUN_SIGNAL_BASE is the
// gate's `base`.
import net from 'node:net';

export class SignalGate {
  constructor(room) {
    this.room = room;
    this.open = true;
    this.sockets = new Set();
  }

  async listen() {
    this.server = net.createServer((c) => this.accept(c));
    await new Promise((resolve) => this.server.listen(0, '127.0.0.1', resolve));
    this.base = `http://127.0.0.1:${this.server.address().port}`;
    this.room.cleanups.push(async () => { this.cut(); this.server.close(); });
    return this;
  }

  accept(client) {
    if (!this.open) return client.destroy();
    const pair = [client, net.connect(this.room.servicePort, '127.0.0.1')];
    for (const s of pair) {
      this.sockets.add(s);
      s.on('error', () => {});
      s.on('close', () => {
        this.sockets.delete(s);
        for (const o of pair) o.destroy();
      });
    }
    pair[1].pipe(pair[0]);
    const hold = this.holding;
    if (!hold) return pair[0].pipe(pair[1]);
    let request = Buffer.alloc(0);
    let waiting = null;  // what came after the request, until the hold ends
    client.on('data', (chunk) => {
      if (waiting) return waiting.push(chunk);
      if (!request) return pair[1].write(chunk);
      request = Buffer.concat([request, chunk]);
      const end = request.indexOf('\r\n\r\n');
      if (end < 0) return;
      pair[1].write(request.subarray(0, end + 4));
      waiting = [request.subarray(end + 4)];
      request = null;
      hold.push(() => {
        for (const c of waiting) pair[1].write(c);
        waiting = null;
      });
    });
  }

  // Connections that come from now on pass their request and then wait until release().
  hold() { this.holding = []; }

  release() {
    const held = this.holding ?? [];
    this.holding = null;
    for (const go of held) go();
  }

  cut() {
    this.open = false;
    for (const s of this.sockets) s.destroy();
  }

  restore() { this.open = true; }
}
