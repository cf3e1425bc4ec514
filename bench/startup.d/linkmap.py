#!/usr/bin/env python3
"""Bytes each library put into a linked PE file, from GNU ld's map file (-Wl,-Map=...).

    linkmap.py MAP [--top N] [--show-members LIB]

Counts the input sections the linker kept (after --gc-sections) in every output section that takes
room in the file (.bss and other uninitialised data do not), grouped by the archive they came from
(libstdc++.a, libjsoncpp.a, ...) or, for a plain object, by the object's name. Prints a table,
largest first: bytes, KB, the share of the total, and how that splits into code (.text), unwind
data (.eh_frame), read-only data (.rdata), resources (.rsrc) and the rest.
"""
import argparse
import os
import re
import sys
from collections import defaultdict

NO_FILE_SPACE = {".bss", ".tls$", ".tbss"}
KINDS = [(".text", "code"), (".eh_frame", "unwind"), (".rdata", "rodata"), (".rsrc", "rsrc")]

INPUT_LINE = re.compile(r"^ (\S+)?\s+0x([0-9a-fA-F]+)\s+0x([0-9a-fA-F]+)\s+(\S.*)$")
OUTPUT_LINE = re.compile(r"^(\.\S+|\S+)\s+0x[0-9a-fA-F]+\s+0x[0-9a-fA-F]+")


def owner(path):
    m = re.match(r"^(.*)\((.*)\)$", path)
    if m:
        return os.path.basename(m.group(1)), m.group(2)
    return os.path.basename(path), ""


def kind_of(section):
    for prefix, name in KINDS:
        if section == prefix or section.startswith(prefix + "."):
            return name
        if section.startswith(prefix + "$"):
            return name
    return "other"


def parse(path):
    lines = open(path, encoding="utf-8", errors="replace").read().splitlines()
    try:
        start = next(i for i, l in enumerate(lines) if l.startswith("Linker script and memory map"))
    except StopIteration:
        sys.exit(f"{path}: not a GNU ld map file")
    per_lib = defaultdict(lambda: defaultdict(int))
    per_member = defaultdict(lambda: defaultdict(int))
    out_section = None
    pending = None  # an input section name alone on its line; its numbers follow on the next
    for line in lines[start + 1:]:
        if not line:
            continue
        if not line.startswith(" "):
            m = OUTPUT_LINE.match(line)
            name = line.split()[0]
            out_section = name if (m or name.startswith(".")) else out_section
            pending = None
            continue
        if line.startswith(" *fill*") or line.startswith(" *("):
            continue
        m = INPUT_LINE.match(line)
        if m:
            section = m.group(1) or pending
            pending = None
            if not section or section.startswith("*"):
                continue
            size = int(m.group(3), 16)
            rest = m.group(4).strip()
            if size == 0 or not rest or rest.startswith("load address"):
                continue
            if out_section is None or any(out_section.startswith(p) for p in NO_FILE_SPACE):
                continue
            if section.startswith("COMMON") or section.startswith(".bss"):
                continue
            lib, member = owner(rest)
            per_lib[lib][kind_of(out_section)] += size
            per_member[lib][member] += size
            continue
        tokens = line.split()
        if len(tokens) == 1 and tokens[0].startswith("."):
            pending = tokens[0]
    return per_lib, per_member


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("map")
    ap.add_argument("--top", type=int, default=0, help="only the N largest")
    ap.add_argument("--show-members", metavar="LIB", help="the members of one archive instead")
    args = ap.parse_args()
    per_lib, per_member = parse(args.map)
    if args.show_members:
        members = per_member.get(args.show_members, {})
        for member, size in sorted(members.items(), key=lambda kv: -kv[1])[: args.top or None]:
            print(f"{size:>9} {member}")
        return
    totals = {lib: sum(kinds.values()) for lib, kinds in per_lib.items()}
    grand = sum(totals.values()) or 1
    rows = sorted(totals.items(), key=lambda kv: -kv[1])
    print(f"   {'library or object':<34}{'bytes':>9}{'KB':>8}{'share':>7}{'code':>9}{'unwind':>8}{'rodata':>8}{'rsrc':>8}{'other':>8}")
    shown = rows[: args.top] if args.top else rows
    for lib, total in shown:
        k = per_lib[lib]
        print(f"   {lib[:33]:<34}{total:>9}{total / 1024:>8.1f}{100 * total / grand:>6.1f}%"
              f"{k['code']:>9}{k['unwind']:>8}{k['rodata']:>8}{k['rsrc']:>8}{k['other']:>8}")
    if args.top and len(rows) > args.top:
        rest = sum(t for _, t in rows[args.top:])
        print(f"   {'(' + str(len(rows) - args.top) + ' more)':<34}{rest:>9}{rest / 1024:>8.1f}{100 * rest / grand:>6.1f}%")
    print(f"   {'total':<34}{grand:>9}{grand / 1024:>8.1f}")


if __name__ == "__main__":
    main()
