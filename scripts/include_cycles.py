#!/usr/bin/env python3
"""Finds include cycles among the source files of a tree (src/ by default).

A file and its header are one node: "io.h" and "io.cpp" are the piece io,
so io.cpp including signals.h while signals.cpp includes io.h is a cycle,
as is one that runs through a third piece. Only quoted includes count; each
is looked for beside the including file, then under src/core and src, as
the build looks for it. Prints every cycle found, one per line, and exits 1
when there is one.
"""
import os
import re
import sys

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"')
SOURCE_SUFFIXES = (".h", ".hpp", ".cpp", ".cc")


def node_of(path):
    return os.path.splitext(path)[0]


def read_graph(root):
    """The pieces under `root` and, for each, the pieces its files include."""
    search = [os.path.join(root, "core"), root]
    files = []
    for dirpath, _, names in os.walk(root):
        files += [os.path.join(dirpath, n) for n in names if n.endswith(SOURCE_SUFFIXES)]
    edges = {node_of(os.path.relpath(f, root)): set() for f in files}
    for path in files:
        here = node_of(os.path.relpath(path, root))
        with open(path, errors="replace") as fh:
            for line in fh:
                m = INCLUDE.match(line)
                if not m:
                    continue
                for base in [os.path.dirname(path)] + search:
                    target = os.path.normpath(os.path.join(base, m.group(1)))
                    if os.path.isfile(target):
                        there = node_of(os.path.relpath(target, root))
                        if there != here and not there.startswith(".."):
                            edges[here].add(there)
                        break
    return edges


def cycles(edges):
    """The strongly connected groups of more than one piece (Tarjan), each
    with one cycle through its first piece, to show the way round."""
    index, low, stack, on_stack, groups = {}, {}, [], set(), []
    counter = [0]

    def visit(v):
        # Iterative, so a deep tree cannot exhaust the interpreter's stack.
        work = [(v, iter(sorted(edges.get(v, ()))))]
        index[v] = low[v] = counter[0]
        counter[0] += 1
        stack.append(v)
        on_stack.add(v)
        while work:
            node, it = work[-1]
            advanced = False
            for w in it:
                if w not in index:
                    index[w] = low[w] = counter[0]
                    counter[0] += 1
                    stack.append(w)
                    on_stack.add(w)
                    work.append((w, iter(sorted(edges.get(w, ())))))
                    advanced = True
                    break
                if w in on_stack:
                    low[node] = min(low[node], index[w])
            if advanced:
                continue
            work.pop()
            if work:
                parent = work[-1][0]
                low[parent] = min(low[parent], low[node])
            if low[node] == index[node]:
                group = []
                while True:
                    w = stack.pop()
                    on_stack.discard(w)
                    group.append(w)
                    if w == node:
                        break
                if len(group) > 1:
                    groups.append(sorted(group))

    for v in sorted(edges):
        if v not in index:
            visit(v)
    found = []
    for group in sorted(groups):
        members = set(group)
        start = group[0]
        # The shortest way back to the start within the group.
        paths = {start: [start]}
        queue = [start]
        loop = None
        while queue and loop is None:
            v = queue.pop(0)
            for w in sorted(edges[v] & members):
                if w == start:
                    loop = paths[v] + [start]
                    break
                if w not in paths:
                    paths[w] = paths[v] + [w]
                    queue.append(w)
        found.append((group, loop))
    return found


def self_test():
    """The check run on a tree made for it: two pieces that include each
    other's headers from their .cpp files, three whose cycle runs through
    headers and a .cpp, and pieces that only include downwards, by each
    form of quoted include."""
    import tempfile

    files = {
        "cli/io.h": "",
        "cli/io.cpp": '#include "cli/io.h"\n#include "cli/signals.h"\n',
        "cli/signals.h": '#include <string>\n',
        "cli/signals.cpp": '#include "cli/signals.h"\n  #  include "cli/io.h"\n',
        "core/url/a.h": '#include "url/b.h"\n',
        "core/url/b.h": "",
        "core/url/b.cpp": '#include "b.h"\n#include "url/c.h"\n',
        "core/url/c.h": '#include "url/a.h"\n',
        "core/util/low.h": "",
        "core/util/low.cpp": '#include "util/low.h"\n',
        "core/model/high.h": '#include "util/low.h"\n// #include "model/high.h"\n',
        "core/model/high.cpp": '#include "model/high.h"\n#include "missing/elsewhere.h"\n',
    }
    with tempfile.TemporaryDirectory() as root:
        for name, text in files.items():
            os.makedirs(os.path.join(root, os.path.dirname(name)), exist_ok=True)
            with open(os.path.join(root, name), "w") as fh:
                fh.write(text)
        found = [group for group, _ in cycles(read_graph(root))]
    expected = [["cli/io", "cli/signals"], ["core/url/a", "core/url/b", "core/url/c"]]
    if found != expected:
        print(f"self-test failed: found {found}, expected {expected}")
        return 1
    print("self-test passed")
    return 0


def main(argv):
    if argv[1:] == ["--self-test"]:
        return self_test()
    root = argv[1] if len(argv) > 1 else os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "src")
    if not os.path.isdir(root):
        print(f"no such folder: {root}")
        return 2
    found = cycles(read_graph(root))
    for group, loop in found:
        print("include cycle: " + " -> ".join(loop) + f"  (pieces in it: {', '.join(group)})")
    print(f"{len(found)} include cycle(s)")
    return 1 if found else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
