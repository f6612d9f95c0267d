#!/usr/bin/env python3
"""Checks that the host's sources keep to its three rooms.

    room_rule_check.py HOST_DIR

HOST_DIR is the host's folder (host/). Every source under HOST_DIR/src lives
in one of three rooms: common/ (what both processes use), worker/ (what runs
in a cycle's child) and supervisor/ (the single-threaded parent). The rule:

- common includes nothing of worker or supervisor;
- worker includes nothing of supervisor;
- each room's library in HOST_DIR/CMakeLists.txt compiles only its room's
  sources.

A quoted include is found as the compiler finds it: beside the including
file first, then from HOST_DIR/src. Prints one line for each breach and exits
1 if there is any, else prints what it checked and exits 0.
"""

import pathlib
import re
import sys

ROOMS = ("common", "worker", "supervisor")
# The rooms each room may include, besides itself.
MAY_INCLUDE = {
    "common": set(),
    "worker": {"common"},
    "supervisor": {"common", "worker"},
}
SOURCE_SUFFIXES = {".h", ".cpp", ".def"}
QUOTED_INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"', re.MULTILINE)
LIBRARY = re.compile(r"add_library\(jeq_host_(\w+)\s+STATIC\s+([^)]*)\)", re.DOTALL)


def room_of(path, src):
    """The room that `path` lies in, or None outside HOST_DIR/src's rooms."""
    try:
        parts = path.resolve().relative_to(src.resolve()).parts
    except ValueError:
        return None
    return parts[0] if len(parts) > 1 and parts[0] in ROOMS else None


def resolve(name, including, src):
    """The file a quoted include names, or None when it is not the host's."""
    for base in (including.parent, src):
        candidate = base / name
        if candidate.is_file():
            return candidate
    return None


def include_breaches(src):
    breaches = []
    checked = 0
    for path in sorted(src.rglob("*")):
        if not path.is_file() or path.suffix not in SOURCE_SUFFIXES:
            continue
        shown = path.relative_to(src.parent.parent)
        room = room_of(path, src)
        if room is None:
            breaches.append(f"{shown}: lies in no room; move it into one of {', '.join(ROOMS)}")
            continue
        checked += 1
        text = path.read_text(encoding="utf-8")
        for match in QUOTED_INCLUDE.finditer(text):
            target = resolve(match.group(1), path, src)
            target_room = room_of(target, src) if target else None
            if target_room is None or target_room == room:
                continue
            if target_room not in MAY_INCLUDE[room]:
                line = text.count("\n", 0, match.start()) + 1
                breaches.append(
                    f"{shown}:{line}: {room} includes {match.group(1)} of {target_room}; "
                    f"{room} may include only "
                    + (", ".join(sorted(MAY_INCLUDE[room] | {room}))))
    return breaches, checked


def library_breaches(cmake_file):
    breaches = []
    text = cmake_file.read_text(encoding="utf-8")
    libraries = LIBRARY.findall(text)
    found = {room for room, _ in libraries}
    for room in ROOMS:
        if room not in found:
            breaches.append(f"{cmake_file.name}: no static library jeq_host_{room}")
    for room, sources in libraries:
        for source in sources.split():
            if not source.startswith(f"src/{room}/"):
                breaches.append(
                    f"{cmake_file.name}: jeq_host_{room} compiles {source}, "
                    f"which is not of src/{room}/")
    return breaches


def main(argv):
    if len(argv) != 2:
        print("usage: room_rule_check.py HOST_DIR", file=sys.stderr)
        return 2
    host = pathlib.Path(argv[1])
    src = host / "src"
    if not src.is_dir():
        print(f"room_rule_check.py: {src} is not a folder; pass the host's folder", file=sys.stderr)
        return 2
    breaches, checked = include_breaches(src)
    breaches += library_breaches(host / "CMakeLists.txt")
    for breach in breaches:
        print(breach)
    if breaches:
        print(f"{len(breaches)} breaches of the host's room rule")
        return 1
    print(f"{checked} sources in {len(ROOMS)} rooms keep to the rule")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
