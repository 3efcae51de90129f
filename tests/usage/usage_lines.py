#!/usr/bin/env python3
"""Reads usage files and prints, for every line, its keys in order (repeats
kept) joined by ',', then a tab and the line's pairs as JSON. Exits 1 when a
line is not one JSON object or the file does not end with a line end."""
import json
import sys

status = 0
for path in sys.argv[1:]:
    with open(path, "rb") as f:
        data = f.read()
    if data and not data.endswith(b"\n"):
        print("UNTERMINATED " + path)
        status = 1
    for raw in data.split(b"\n")[:-1] if data else []:
        try:
            pairs = json.loads(raw.decode("utf-8"), object_pairs_hook=lambda p: p)
        except Exception as e:  # noqa: BLE001
            print("BAD " + repr(raw[:80]) + " " + str(e))
            status = 1
            continue
        if not isinstance(pairs, list):
            print("NOT-OBJECT " + repr(raw[:80]))
            status = 1
            continue
        print(",".join(k for k, _ in pairs) + "\t" + json.dumps(pairs, ensure_ascii=True))
sys.exit(status)
