#!/usr/bin/env python3
"""Compresses every file under the pages folder into one C++ source: a table of
(path, zlib bytes, original size) that the shell serves from memory. Further arguments
PATH=FILE add files made at build time under the page path PATH."""
import os
import sys
import zlib

src_dir, out_file = sys.argv[1], sys.argv[2]
extra = [arg.split("=", 1) for arg in sys.argv[3:]]
entries = []
for root, dirs, files in os.walk(src_dir):
    dirs[:] = sorted(d for d in dirs if d not in ("node_modules", "tests"))
    for name in sorted(files):
        if name in ("CMakeLists.txt", "package.json", "package-lock.json", ".npmrc") or name.endswith(".md"):
            continue
        path = os.path.join(root, name)
        rel = os.path.relpath(path, src_dir).replace(os.sep, "/")
        with open(path, "rb") as f:
            raw = f.read()
        entries.append((rel, zlib.compress(raw, 9), len(raw)))

for rel, path in extra:
    with open(path, "rb") as f:
        raw = f.read()
    entries.append((rel, zlib.compress(raw, 9), len(raw)))

lines = ['#include "ui/embedded_pages.hpp"', "", "namespace mirun::ui {", "namespace {"]
for i, (rel, data, size) in enumerate(entries):
    body = ",".join(str(b) for b in data)
    lines.append(f"const unsigned char page_{i}[] = {{{body}}};")
lines.append("const EmbeddedPage table[] = {")
for i, (rel, data, size) in enumerate(entries):
    lines.append(f'    {{"{rel}", page_{i}, {len(data)}, {size}}},')
if not entries:
    lines.append('    {"", nullptr, 0, 0},')
lines.append("};")
lines.append("}  // namespace")
count = len(entries)
lines.append(f"std::span<const EmbeddedPage> embedded_pages() {{ return {{table, {count}}}; }}")
lines.append("}  // namespace mirun::ui")
tmp = out_file + ".tmp"
with open(tmp, "w") as f:
    f.write("\n".join(lines) + "\n")
os.replace(tmp, out_file)
