#!/usr/bin/env python3
"""Fails when folders under ROOT include each other in a cycle, or a lower folder includes a higher one.

The graph has one node per folder that is a library (it has a CMakeLists.txt); a folder without one
builds into the library above it and counts as part of it, so a library's private sub-folder may
use its public headers. An edge A -> B stands for a file in A whose `#include "..."` names a file
in B (resolved beside the including file first, then from ROOT). Prints one cycle per strongly
connected group, each step with the include line that makes it.

The layer order is the order of the add_subdirectory() lines of each CMakeLists.txt under ROOT,
lowest first: of two folders one list names, the earlier one never includes the later one. CMake
resolves a library named before it is defined, so the link alone does not hold that order.

usage: include_order.py ROOT
"""
import os
import re
import sys

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"')
ADD_SUBDIRECTORY = re.compile(r'^\s*add_subdirectory\s*\(\s*([^\s)]+)', re.MULTILINE)
SOURCES = (".hpp", ".cpp", ".h", ".c", ".inc")


def library_of(root, folder, cache={}):
    """The nearest folder at or above `folder` (relative to root) with a CMakeLists.txt, else itself."""
    key = (root, folder)
    if key not in cache:
        at = folder
        while not os.path.isfile(os.path.join(root, at, "CMakeLists.txt")) and at not in ("", "."):
            at = os.path.dirname(at)
        cache[key] = at if at not in ("", ".") or os.path.isfile(os.path.join(root, "CMakeLists.txt")) else folder
    return cache[key]


def folder_graph(root):
    edges = {}  # (from, to) -> first "file:line: text" seen
    nodes = set()
    for dirpath, _, files in os.walk(root):
        here = library_of(root, os.path.relpath(dirpath, root))
        for name in sorted(files):
            if not name.endswith(SOURCES):
                continue
            nodes.add(here)
            path = os.path.join(dirpath, name)
            with open(path, encoding="utf-8", errors="replace") as f:
                for number, line in enumerate(f, 1):
                    m = INCLUDE.match(line)
                    if not m:
                        continue
                    target = resolve(root, dirpath, m.group(1))
                    if target is None or target == here:
                        continue
                    where = f"{os.path.relpath(path, root)}:{number}: {line.strip()}"
                    edges.setdefault((here, target), where)
    graph = {n: set() for n in nodes}
    for a, b in edges:
        graph.setdefault(a, set()).add(b)
        graph.setdefault(b, set())
    return graph, edges


def resolve(root, dirpath, include):
    for base in (dirpath, root):
        candidate = os.path.normpath(os.path.join(base, include))
        if os.path.isfile(candidate):
            rel = os.path.relpath(os.path.dirname(candidate), root)
            return None if rel.startswith("..") else library_of(root, rel)
    return None


def layer_orders(root):
    """Each CMakeLists.txt's add_subdirectory() folders, lowest first, as library folders under root."""
    orders = []
    for dirpath, _, files in os.walk(root):
        if "CMakeLists.txt" not in files:
            continue
        lists = os.path.join(dirpath, "CMakeLists.txt")
        with open(lists, encoding="utf-8", errors="replace") as f:
            text = re.sub(r"#.*", "", f.read())
        folders = []
        for sub in ADD_SUBDIRECTORY.findall(text):
            rel = os.path.relpath(os.path.normpath(os.path.join(dirpath, sub)), root)
            if not rel.startswith("..") and os.path.isfile(os.path.join(root, rel, "CMakeLists.txt")):
                folders.append(rel)
        if len(folders) > 1:
            orders.append((os.path.relpath(lists, root), folders))
    return sorted(orders)


def upward_edges(edges, orders):
    """(from, to, list) for every include from a folder into one its list names later."""
    found = []
    for lists, folders in orders:
        rank = {folder: i for i, folder in enumerate(folders)}
        for a, b in sorted(edges):
            if a in rank and b in rank and rank[a] < rank[b]:
                found.append((a, b, lists))
    return found


def strongly_connected(graph):
    index, low, on_stack, stack, groups = {}, {}, set(), [], []
    counter = [0]

    def visit(v):
        # Iterative Tarjan: the folder graph is small but recursion limits are not worth the risk.
        work = [(v, iter(sorted(graph[v])))]
        index[v] = low[v] = counter[0]
        counter[0] += 1
        stack.append(v)
        on_stack.add(v)
        while work:
            node, children = work[-1]
            advanced = False
            for w in children:
                if w not in index:
                    index[w] = low[w] = counter[0]
                    counter[0] += 1
                    stack.append(w)
                    on_stack.add(w)
                    work.append((w, iter(sorted(graph[w]))))
                    advanced = True
                    break
                if w in on_stack:
                    low[node] = min(low[node], index[w])
            if advanced:
                continue
            work.pop()
            if work:
                low[work[-1][0]] = min(low[work[-1][0]], low[node])
            if low[node] == index[node]:
                group = []
                while True:
                    w = stack.pop()
                    on_stack.discard(w)
                    group.append(w)
                    if w == node:
                        break
                groups.append(group)

    for v in sorted(graph):
        if v not in index:
            visit(v)
    return [g for g in groups if len(g) > 1]


def one_cycle(graph, group):
    """A shortest cycle through the group's first folder, found by breadth-first search."""
    members = set(group)
    start = min(group)
    previous = {start: None}
    queue = [start]
    while queue:
        node = queue.pop(0)
        for w in sorted(graph[node]):
            if w not in members:
                continue
            if w == start:
                path = [node]
                while previous[path[-1]] is not None:
                    path.append(previous[path[-1]])
                return list(reversed(path)) + [start]
            if w not in previous:
                previous[w] = node
                queue.append(w)
    return [start]


def main():
    if len(sys.argv) != 2 or not os.path.isdir(sys.argv[1]):
        print(__doc__.strip().splitlines()[-1], file=sys.stderr)
        return 2
    root = sys.argv[1]
    graph, edges = folder_graph(root)
    groups = strongly_connected(graph)
    for group in groups:
        cycle = one_cycle(graph, group)
        print("include cycle: " + " -> ".join(cycle))
        for a, b in zip(cycle, cycle[1:]):
            print(f"  {a} -> {b}: {edges[(a, b)]}")
    orders = layer_orders(root)
    upward = upward_edges(edges, orders)
    for a, b, lists in upward:
        print(f"include against the layer order of {lists}: {a} -> {b}: {edges[(a, b)]}")
    if groups or upward:
        return 1
    ranked = sum(len(folders) for _, folders in orders)
    print(f"no include cycle between the {len(graph)} library folders under {root}, "
          f"and none of the {ranked} ordered ones includes a higher one")
    return 0


if __name__ == "__main__":
    sys.exit(main())
