#!/usr/bin/env python3
"""Fails on an include that goes up a layer, across a layer, or closes a cycle.

Each folder of the program has a rank; a file may include headers of its own
folder and of folders with a lower rank only. orvexd stands beside the
program and may use the protocol and the platform only. There is no list of
allowed exceptions: fix the include instead.
"""
import os
import re
import sys

RANKS = {
    "platform": 0,
    "protocol": 0,
    "quorvel": 1,
    "core": 2,
    "catalogue": 3,
    "server": 3,
    "compat": 3,
    "trust": 3,
    "transfer": 4,
    "wizard": 5,
    "app": 6,
    "tools": 6,
}
BESIDE = {"orvexd": {"orvexd", "protocol", "platform"}}
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)
SOURCES = (".h", ".hpp", ".cpp", ".cc")


def allowed(folder, target):
    if folder in BESIDE:
        return target in BESIDE[folder]
    if target == folder:
        return True
    if target not in RANKS:
        return False
    return RANKS[target] < RANKS[folder]


def main(root):
    problems = []
    graph = {}
    for folder in list(RANKS) + list(BESIDE):
        base = os.path.join(root, folder)
        for dirpath, _, files in os.walk(base):
            for name in files:
                if not name.endswith(SOURCES):
                    continue
                path = os.path.join(dirpath, name)
                rel = os.path.relpath(path, root)
                with open(path, encoding="utf-8", errors="replace") as f:
                    text = f.read()
                edges = graph.setdefault(rel, [])
                for line_no, match in (
                    (text.count("\n", 0, m.start()) + 1, m) for m in INCLUDE.finditer(text)
                ):
                    inc = match.group(1)
                    target = inc.split("/", 1)[0] if "/" in inc else folder
                    if "/" in inc and target not in RANKS and target not in BESIDE:
                        continue  # generated headers (ui_*.h, protocol/*.pb.h are ranked)
                    if not allowed(folder, target):
                        problems.append(f"{rel}:{line_no}: {folder} may not include \"{inc}\"")
                    if "/" in inc:
                        edges.append(inc)
    # File-level cycles through project headers.
    state = {}

    def visit(node, stack):
        state[node] = 1
        stack.append(node)
        for nxt in graph.get(node, []):
            if nxt not in graph:
                continue
            if state.get(nxt) == 1:
                cycle = stack[stack.index(nxt):] + [nxt]
                problems.append("include cycle: " + " -> ".join(cycle))
            elif state.get(nxt) is None:
                visit(nxt, stack)
        stack.pop()
        state[node] = 2

    for node in sorted(graph):
        if node not in state:
            visit(node, [])
    for p in problems:
        print(p)
    print(f"{len(graph)} files checked, {len(problems)} problems")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1] if len(sys.argv) > 1 else os.getcwd()))
