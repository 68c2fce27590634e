// A hostile WebRTC peer in a real room: a bare member on the room service sends the program offers
// of thousands of media sections or ssrc lines, floods of ICE candidates, huge candidates and a
// stream of offers under fresh ICE credentials. Each is refused with a log line, the program keeps
// its memory, and a newcomer who joins right after is greeted at once.
import { readFileSync } from 'node:fs';
import { runChecks, sleep, waitFor } from './room_harness.mjs';

const ROOM = 'PEER7E';
const HOSTILE = 'ffffee02';
const GREET_MS = 10000;
const RSS_MARGIN_KB = 60 * 1024;

const rssKb = (pid) => Number(readFileSync(`/proc/${pid}/status`, 'utf8').match(/^VmRSS:\s+(\d+)/m)[1]);

// The program's own offer with its sections repeated, extra lines in the first one, or other ICE
// credentials.
function sections(sdp) {
  const lines = sdp.split('\r\n').filter((l) => l);
  const first = lines.findIndex((l) => l.startsWith('m='));
  const session = lines.slice(0, first);
  const media = [];
  for (const l of lines.slice(first)) {
    if (l.startsWith('m=')) media.push([]);
    media[media.length - 1].push(l);
  }
  return { session, media };
}
const join = (session, media) => [...session, ...media.flat()].join('\r\n') + '\r\n';

function manySections(template, n) {
  const { session, media } = sections(template);
  const video = media.find((m) => m[0].startsWith('m=video'));
  const out = [];
  for (let i = 0; i < n; i++) out.push(video.map((l) => (l.startsWith('a=mid:') ? `a=mid:v${i}` : l)));
  const bundle = `a=group:BUNDLE ${out.map((_, i) => `v${i}`).join(' ')}`;
  return join(session.map((l) => (l.startsWith('a=group:BUNDLE') ? bundle : l)), out);
}

function manySsrcLines(template, n) {
  const { session, media } = sections(template);
  const extra = [];
  for (let i = 0; i < n; i++) extra.push(`a=ssrc:${1000 + i} cname:hostile${i}`);
  return join(session, media.map((m, i) => (i === 0 ? [...m, ...extra] : m)));
}

// A bare member straight on the service, which it admits on its name card.
async function member(room, code, userId) {
  const ws = new WebSocket(`ws://127.0.0.1:${room.servicePort}/ws/${code}?userId=${userId}&client=zediz`);
  const m = { ws, messages: [], send: (v) => ws.send(JSON.stringify(v)) };
  ws.onopen = () => m.send({ type: 'namecard', name: userId, title: '', sourceType: 'camera', nw: 1280, nh: 720 });
  ws.onmessage = (e) => { try { m.messages.push(JSON.parse(e.data)); } catch {} };
  room.raws.push(m);
  await waitFor(`${userId} in room ${code}`, () => m.messages.some((v) => v.type === 'room-joined'), { timeout: 20000 });
  return m;
}

const withUfrag = (template, ufrag) => template.replace(/a=ice-ufrag:\S+/g, `a=ice-ufrag:${ufrag}`);

const candidate = (i, pad = '') => ({
  candidate: `candidate:${i} 1 udp 2122260223 10.${(i >> 16) & 255}.${(i >> 8) & 255}.${i & 255} ${10000 + (i % 50000)} typ host${pad}`,
  sdpMid: '0', sdpMLineIndex: 0, usernameFragment: null,
});

await runChecks('a hostile peer in a real room', async (room, check) => {
  await room.startService();
  // A member in the room before the program gets the program's own offer, the template of every
  // hostile one; the hostile member comes after the program, so it is the one that offers.
  const z = await member(room, ROOM, 'ffffee01');
  const [h] = await room.startPrograms('host');
  await h.enter(ROOM, 'Host');
  const idH = await h.userId();
  const offer = await waitFor('the program\'s offer to the first member',
    () => z.messages.find((m) => m.type === 'offer' && m.from === idH));
  const template = offer.sdp;
  console.log(`the program's offer: ${template.length} bytes, ${template.split('\n').length - 1} lines, `
    + `${template.split('\nm=').length - 1} media sections`);
  z.ws.close();
  const x = await member(room, ROOM, HOSTILE);
  const pid = h.proc.child.pid;
  await sleep(2000);

  // Everything the hostile member sent has been relayed to the program, ahead of a newcomer's join.
  const relayed = (type, n, since) => waitFor(`${n} ${type} relayed`, () => room.service.lines.filter(
    (l) => l.at >= since && l.line.includes(`relay type=${type} from=${HOSTILE} `)).length >= n, { timeout: 60000 });

  // A newcomer straight after the flood: the program's name card must reach it without waiting on
  // whatever the hostile peer's negotiation costs.
  let newcomers = 0;
  const greeted = async (label) => {
    const started = Date.now();
    const y = await member(room, ROOM, `ffffee${(0x10 + newcomers++).toString(16)}`);
    try {
      await waitFor(`${label}: the program's name card to the newcomer`,
        () => y.messages.some((m) => m.type === 'namecard' && m.from === idH), { timeout: GREET_MS, interval: 50 });
      const ms = Date.now() - started;
      console.log(`${label}: newcomer greeted after ${ms} ms`);
      return true;
    } catch (e) {
      check(`${label}: a newcomer is greeted meanwhile`, false, e.message);
      return false;
    } finally {
      y.ws.close();
    }
  };

  const cases = [
    // The probe's offers are megabytes; the smaller ones are within the size and past the count.
    { label: '5,000 media sections', refused: /offer refused \(\d+ bytes/,
      relay: ['offer', 1], send: () => x.send({ type: 'offer', to: idH, sdp: manySections(template, 5000) }) },
    { label: '100 media sections', refused: /offer refused \(\d+ media sections/,
      relay: ['offer', 1], send: () => x.send({ type: 'offer', to: idH, sdp: manySections(template, 100) }) },
    { label: '200,000 ssrc lines', refused: /offer refused \(\d+ bytes/,
      relay: ['offer', 1], send: () => x.send({ type: 'offer', to: idH, sdp: manySsrcLines(template, 200000) }) },
    { label: '8,000 ssrc lines', refused: /offer refused \(\d+ lines/,
      relay: ['offer', 1], send: () => x.send({ type: 'offer', to: idH, sdp: manySsrcLines(template, 8000) }) },
    { label: '20,000 candidates', refused: /ICE candidates refused/, relay: ['ice-candidate', 20000],
      send: () => {
        x.send({ type: 'offer', to: idH, sdp: withUfrag(template, 'hostile0') });
        for (let i = 0; i < 20000; i++) x.send({ type: 'ice-candidate', to: idH, candidate: candidate(i) });
      } },
    { label: '100 candidates of 1 MiB', refused: /ICE candidate refused.*bytes/, relay: ['ice-candidate', 100],
      send: () => {
        const pad = ` ${'x'.repeat(1 << 20)}`;
        for (let i = 0; i < 100; i++) x.send({ type: 'ice-candidate', to: idH, candidate: candidate(i, pad) });
      } },
    { label: '1,000 offers with fresh ICE credentials', refused: /offers? replaced by a newer one/, relay: ['offer', 1000],
      send: () => { for (let i = 0; i < 1000; i++) x.send({ type: 'offer', to: idH, sdp: withUfrag(template, `fresh${i}`) }); } },
  ];
  for (const c of cases) {
    const since = Date.now();
    const rssBefore = rssKb(pid);
    const builtBefore = h.proc.lines.filter((l) => /offer glare → PC を作り直して/.test(l.line)).length;
    c.send();
    await relayed(...c.relay, since);
    const ok = await greeted(c.label);
    if (ok) check(`${c.label}: a newcomer is greeted meanwhile`, true);
    try {
      await h.proc.waitLine(c.refused, { since, timeout: 20000 });
      check(`${c.label}: refused with a log line`, true);
    } catch (e) {
      check(`${c.label}: refused with a log line`, false, e.message);
    }
    await sleep(1000);
    const rssAfter = rssKb(pid);
    const built = h.proc.lines.filter((l) => /offer glare → PC を作り直して/.test(l.line)).length - builtBefore;
    console.log(`${c.label}: RSS ${rssBefore} kB -> ${rssAfter} kB, ${built} connections built`);
    check(`${c.label}: the program's memory stays within 60 MB`, rssAfter - rssBefore <= RSS_MARGIN_KB,
      `${rssBefore} kB -> ${rssAfter} kB`);
    if (c.label.startsWith('1,000')) check(`${c.label}: only a few connections are built`, built <= 10, `${built} built`);
  }
  const s = await h.state();
  check('the program is still the room\'s host', s.host_id === idH, `host ${s.host_id}`);
}, { deadlineMs: 170000 });
