// A program's own way to the room service, which a test can cut: open connections end and new
// ones are refused until it is restored. The program's MIRUN_SIGNAL_BASE is the gate's `base`.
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
    pair[0].pipe(pair[1]);
    pair[1].pipe(pair[0]);
  }

  cut() {
    this.open = false;
    for (const s of this.sockets) s.destroy();
  }

  restore() { this.open = true; }
}
