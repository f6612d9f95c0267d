#!/usr/bin/env python3
"""Writes the seed corpora of the host's fuzzers: fuzz/frame_corpus/ (event
streams, in frame_fuzzer.cpp's input format), and, given --elf FOLDER, only
the ELF check's seeds (small ELF files for a 64-bit little-endian x86-64
machine) into FOLDER. The ELF seeds are not kept in the tree, where they
would be binaries without source: the fuzz tests and
scripts/fuzz_coverage.sh write them into their run folders.

    fuzz/make_host_corpus.py
    fuzz/make_host_corpus.py --elf FOLDER

The kinds and the lifecycle steps are read from their tables
(host/src/common/event_kinds.def, platform/.../lifecycle_steps.def). Run it
again after changing a format or a table; it overwrites the seeds it owns.
"""
import argparse
import pathlib
import re
import struct

ROOT = pathlib.Path(__file__).resolve().parent.parent
KINDS = re.findall(r"^JEQ_EVENT\((\w+),",
                   (ROOT / "host/src/common/event_kinds.def").read_text(), re.M)
STEPS = re.findall(r"^QEL_LIFECYCLE_STEP(?:_CONFIRMED_BY)?\((\w+)",
                   (ROOT / "platform/include/qel/platform/lifecycle_steps.def").read_text(),
                   re.M)
# The states of the built-in scenario (host/src/common/scenario.cpp).
STATES = [3, 4, 5, 1, 2, 3, 6, 7]
CALLS = ["stateChanged", "evaluateState", "performAction", "completions", "reports"]


def frame(kind, text):
    payload = text.encode()
    return bytes([KINDS.index(kind)]) + struct.pack("<I", len(payload)) + payload


def genuine_cycle(outcome='{"exitCode":0,"loaded":true,"unloaded":true}'):
    """A worker's records of a cycle of the built-in scenario that went well."""
    records = [("bounded", "load"), ("loaded", "/lib.so"), ("bounded", "GetKul2Module")]
    for step in STEPS:
        records += [("bounded", step), ("confirmed", step)]
        if step == "startModule":
            records.append(("unbounded", "the scenario"))
            for place, state in enumerate(STATES):
                records += [("step", str(place)), ("state", str(state)),
                            ("served", "starts JeqConfigureAction")]
                records += [("call", f"{call} {state}") for call in CALLS]
                records += [("transition", f"state {state}: configured"),
                            ("counted", "transitions")]
    records += [("unbounded", "teardown"), ("bounded", "unload"), ("outcome", outcome)]
    return b"".join(frame(kind, text) for kind, text in records)


TIMELINE = ('{"name":"connectModule","ph":"X","pid":1,"tid":2,"ts":10.5,"dur":3,'
            '"args":{"cycle":1}}')


OUTCOME_FLOAT = '{"exitCode":1e300,"loaded":true,"unloaded":true}'
OUTCOME_STRING = '{"exitCode":"0","loaded":true,"unloaded":true}'


def frame_seeds():
    cycle = genuine_cycle()
    return {
        "cycle_whole": b"\x00" + cycle,
        "cycle_bytewise": b"\x01\x00" + cycle,
        "cycle_cut": b"\x03\x04\x00\x40" + cycle,
        "outcome_float": b"\x00" + genuine_cycle(OUTCOME_FLOAT),
        "outcome_string": b"\x00" + genuine_cycle(OUTCOME_STRING),
        "timeline": b"\x02\x06\x10" + frame("timeline", TIMELINE) + frame("out", "line"),
        "unknown_kind": b"\x00" + frame("out", "x") + bytes([len(KINDS)]) + b"\x00" * 4,
        "past_the_cap": b"\x00" + bytes([0]) + struct.pack("<I", (64 << 20) + 1),
        "unfinished": b"\x00" + frame("err", "message")[:-3],
    }


def elf64(machine=62, elf_type=3, segments=((1, 0, 512), (2, 256, 64)), data=1, size=512):
    """An ELF64 file of `size` bytes with the given program headers."""
    order = "<" if data == 1 else ">"
    ident = b"\x7fELF" + bytes([2, data, 1]) + b"\x00" * 9
    header = ident + struct.pack(order + "HHIQQQIHHHHHH", elf_type, machine, 1, 0, 64, 0, 0,
                                 64, 56, len(segments), 64, 0, 0)
    for p_type, offset, filesz in segments:
        header += struct.pack(order + "IIQQQQQQ", p_type, 5, offset, 0, 0, filesz, filesz, 8)
    return header.ljust(size, b"\x00")


def elf_seeds():
    return {
        "library": elf64(),
        "big_endian_ppc64": elf64(machine=21, data=2),
        "aarch64": elf64(machine=183),
        "object": elf64(elf_type=1),
        "program": elf64(elf_type=2),
        "core": elf64(elf_type=4),
        "riscv": elf64(machine=243),
        "interpreter": elf64(segments=((3, 200, 28),)),
        "segment_past_end": elf64(segments=((1, 0, 4096),)),
        "elf32": b"\x7fELF\x01\x01\x01" + b"\x00" * 9 + struct.pack("<HH", 3, 3) + b"\x00" * 32,
        "not_elf": b"#!/bin/sh\nexit 0\n",
    }


def write(path, seeds):
    path.mkdir(parents=True, exist_ok=True)
    for name, data in seeds.items():
        (path / name).write_bytes(data)


if __name__ == "__main__":
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--elf", type=pathlib.Path, metavar="FOLDER",
                        help="write only the ELF check's seeds, into FOLDER")
    args = parser.parse_args()
    if args.elf:
        write(args.elf, elf_seeds())
    else:
        write(ROOT / "fuzz" / "frame_corpus", frame_seeds())
