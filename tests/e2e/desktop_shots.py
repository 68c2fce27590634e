#!/usr/bin/env python3
"""Reads the screenshots and window dumps of test_desktop_stream_view.sh.

  entry SHOT.ppm             the create button's centre, or 0 0
  field SHOT.ppm             the centre of the entry screen's first text field, or 0 0
  room SHOT.ppm              the stream-mode button (centre, lit), the leave button's centre, the
                             stream banner flashing, and the stage's bounding box
  canvas CANVAS.pam          how many sampled pixels are opaque and which pattern colours show
  view VIEW.xwd CANVAS.pam   the view's pixels against the canvas, stretched (exit 1 when not equal)
  overlay WIN.xwd [CANVAS.pam]  the overlay's alpha against the canvas's, or fully transparent
"""
import struct
import sys

ACCENT = (0x7C, 0x6A, 0xFF)
FIELD = (0x12, 0x13, 0x19)  # a text field's ground
STREAM_ON = (0xEE, 0x55, 0x55)  # the outline of the lit stream-mode button
DANGER = (0xE5, 0x48, 0x4D)
BANNER = (0xAA, 0x33, 0x33)  # the stream banner while it flashes
CHECKER = ((14, 14, 18), (22, 22, 26))
MAIN_W = 1180  # the side panel begins to the right of this


def read_ppm(path):
    data = open(path, 'rb').read()
    parts = data.split(maxsplit=4)
    return int(parts[1]), int(parts[2]), parts[4]


def read_pam(path):
    data = open(path, 'rb').read()
    head, body = data.split(b'ENDHDR\n', 1)
    fields = dict(line.split(b' ', 1) for line in head.split(b'\n')[1:] if b' ' in line)
    return int(fields[b'WIDTH']), int(fields[b'HEIGHT']), body


def read_xwd(path):
    """Width, height, depth and a reader of R, G, B, A at (x, y) of a 32-bit ZPixmap dump."""
    data = open(path, 'rb').read()
    h = struct.unpack('>25I', data[:100])
    header_size, depth, width, height, byte_order, bpp, bpl, ncolors = h[0], h[3], h[4], h[5], h[7], h[11], h[12], h[19]
    if bpp != 32:
        raise SystemExit(f'{path}: {bpp} bits per pixel')
    px = data[header_size + ncolors * 12:]
    order = (2, 1, 0, 3) if byte_order == 0 else (1, 2, 3, 0)  # LSBFirst keeps B, G, R, A in memory

    def at(x, y):
        i = y * bpl + x * 4
        return tuple(px[i + k] for k in order)
    return width, height, depth, at


def xs_of(px, w, y, colour):
    row, out, i = px[y * w * 3:(y + 1) * w * 3], [], -1
    needle = bytes(colour)
    while True:
        i = row.find(needle, i + 1)
        if i < 0:
            return out
        if i % 3 == 0:
            out.append(i // 3)


def box(px, w, ys, colour, x_max):
    pts = [(x, y) for y in ys for x in xs_of(px, w, y, colour) if x < x_max]
    if not pts:
        return None
    xs, yy = [p[0] for p in pts], [p[1] for p in pts]
    return min(xs), min(yy), max(xs), max(yy), len(pts)


def centre(b):
    return ((b[0] + b[2]) // 2, (b[1] + b[3]) // 2) if b else (0, 0)


def entry(shot):
    w, h, px = read_ppm(shot)
    wide = [(y, xs) for y in range(h) for xs in [xs_of(px, w, y, ACCENT)] if len(xs) > 300]
    if not wide:
        print(0, 0)
        return
    y = wide[len(wide) // 2][0]
    xs = wide[len(wide) // 2][1]
    print((min(xs) + max(xs)) // 2, y)


def field(shot):
    w, h, px = read_ppm(shot)
    rows = [(y, xs) for y in range(h) for xs in [xs_of(px, w, y, FIELD)] if len(xs) > 300]
    if not rows:
        print(0, 0)
        return
    first = rows[:1]  # the rows of the topmost field, one after another
    for r in rows[1:]:
        if r[0] != first[-1][0] + 1:
            break
        first.append(r)
    xs = first[len(first) // 2][1]
    print((min(xs) + max(xs)) // 2, (first[0][0] + first[-1][0]) // 2)


def room(shot):
    w, h, px = read_ppm(shot)
    header = range(0, 40)
    stream = box(px, w, header, ACCENT, MAIN_W)  # the only button outlined in the accent
    lit = box(px, w, header, STREAM_ON, MAIN_W)
    leave = box(px, w, header, DANGER, MAIN_W)
    banner = box(px, w, range(40, h - 30), BANNER, MAIN_W)
    # The stage: the preview's checkerboard, or its black ground while no picture has come.
    stage = [box(px, w, range(80, h - 30), c, MAIN_W) for c in CHECKER + ((0, 0, 0),)]
    stage = [b for b in stage if b]
    sx0 = min(b[0] for b in stage) if stage else 0
    sy0 = min(b[1] for b in stage) if stage else 0
    sx1 = max(b[2] for b in stage) if stage else -1
    sy1 = max(b[3] for b in stage) if stage else -1
    print(*centre(stream), int(bool(lit) and lit[4] > 200), *centre(leave),
          int(bool(banner) and banner[4] > 200), sx0, sy0, sx1 - sx0 + 1, sy1 - sy0 + 1)


def pattern_seen(cw, ch, cpx, step=7):
    opaque, colours = 0, set()
    for y in range(0, ch, step):
        for x in range(0, cw, step):
            r, g, b, a = cpx[(y * cw + x) * 4:(y * cw + x) * 4 + 4]
            if a == 255:
                opaque += 1
                colours.add((r, g, b))
    return opaque, colours


def canvas(path):
    cw, ch, cpx = read_pam(path)
    opaque, colours = pattern_seen(cw, ch, cpx)
    # The foreign sender's two halves, red-orange over blue.
    print(opaque, int((240, 90, 30) in colours), int((20, 60, 230) in colours))


def samples(w, h, cw, ch, step=5):
    for y in range(0, h, step):
        sy = (y * 2 + 1) * ch // (h * 2)
        for x in range(0, w, step):
            yield x, y, (x * 2 + 1) * cw // (w * 2), sy


def view(dump, canvas_path):
    w, h, _, at = read_xwd(dump)
    cw, ch, cpx = read_pam(canvas_path)
    n = off = lit = 0
    for x, y, sx, sy in samples(w, h, cw, ch):
        v = at(x, y)[:3]
        c = cpx[(sy * cw + sx) * 4:(sy * cw + sx) * 4 + 3]
        n += 1
        lit += cpx[(sy * cw + sx) * 4 + 3] == 255
        off += any(abs(a - b) > 2 for a, b in zip(v, c))
    print(f'{w}x{h}: {off} of {n} samples differ, {lit} on the pattern')
    sys.exit(0 if off * 100 < n and lit * 10 > n else 1)


def overlay(dump, canvas_path=None):
    w, h, depth, at = read_xwd(dump)
    cpx = None
    if canvas_path:
        cw, ch, cpx = read_pam(canvas_path)
    else:
        cw, ch = w, h
    n = off = clear = 0
    for x, y, sx, sy in samples(w, h, cw, ch):
        a = at(x, y)[3]
        want = cpx[(sy * cw + sx) * 4 + 3] if cpx else 0
        n += 1
        clear += a == 0
        off += abs(a - want) > 2
    print(f'{w}x{h} depth {depth}: {off} of {n} samples differ in alpha, {clear} transparent')
    sys.exit(0 if depth == 32 and off * 100 < n and clear * 10 > n else 1)


if __name__ == '__main__':
    cmd, args = sys.argv[1], sys.argv[2:]
    {'entry': entry, 'field': field, 'room': room, 'canvas': canvas, 'view': view, 'overlay': overlay}[cmd](*args)
