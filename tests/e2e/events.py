#!/usr/bin/env python3
"""Prints the stored usage events compactly, one per line, oldest first:
   active <value>           (kind 1)
   action <page> <action>   (kind 2)
   log <level> <area> <event> [<step>]   (kind 4)
Reads `server events` JSON lines on stdin. With --has LINE..., prints nothing and exits 0 when
those lines occur in that order (others may lie between), 1 otherwise."""
import json
import sys


def compact(stream):
  for line in stream:
    line = line.strip()
    if not line:
        continue
    record = json.loads(line)
    ints = dict((k, v) for k, v in record["ints"])
    fields = {}
    for key, value in record["fields"]:
        fields.setdefault(key, value)
    kind = record["kind"]
    if kind == 1:
        yield "active %s" % ints.get(1)
    elif kind == 2:
        yield "action %s %s" % (fields.get(10, ""), fields.get(11, ""))
    elif kind == 4:
        parts = ["log", str(ints.get(50)), fields.get(51, ""), fields.get(52, "")]
        if 53 in fields:
            parts.append(fields[53])
        yield " ".join(parts)


lines = list(compact(sys.stdin))
if len(sys.argv) > 1 and sys.argv[1] == "--has":
    want = sys.argv[2:]
    i = 0
    for line in lines:
        if i < len(want) and line == want[i]:
            i += 1
    sys.exit(0 if i == len(want) else 1)
for line in lines:
    print(line)
