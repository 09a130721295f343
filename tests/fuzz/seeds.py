#!/usr/bin/env python3
"""Draws seed inputs for a fuzz target from the raw string literals of unit tests.

  tests/fuzz/seeds.py TARGET [--prefix HEX ...] [--match REGEX] FILE...

writes each distinct R"(...)" literal of the files (those matching REGEX, when given) to
tests/fuzz/corpus/TARGET/, named by the first 12 hex digits of its SHA-1, once per prefix byte
(a target that reads a selector byte first gets the literal behind each prefix). Run by hand when
the test tables grow; the files are committed.
"""
import argparse
import hashlib
import os
import re
import sys

def c_unescape(s):
    """The bytes of a C string literal's body, as a surrogate-escaped str."""
    out = bytearray()
    i = 0
    simple = {"n": 10, "t": 9, "r": 13, "0": 0, "\\": 92, '"': 34, "'": 39, "b": 8, "f": 12, "v": 11, "a": 7}
    while i < len(s):
        c = s[i]
        if c != "\\" or i + 1 == len(s):
            out += c.encode("utf-8")
            i += 1
            continue
        e = s[i + 1]
        if e == "x":
            m = re.match(r"[0-9a-fA-F]{1,2}", s[i + 2 :])
            out.append(int(m.group(0), 16))
            i += 2 + len(m.group(0))
        elif e in "01234567":
            m = re.match(r"[0-7]{1,3}", s[i + 1 :])
            out.append(int(m.group(0), 8) & 255)
            i += 1 + len(m.group(0))
        else:
            out.append(simple.get(e, ord(e)))
            i += 2
    return out.decode("utf-8", errors="surrogateescape")


ap = argparse.ArgumentParser()
ap.add_argument("target")
ap.add_argument("--prefix", action="append", default=[])
ap.add_argument("--match")
ap.add_argument("--max", type=int, default=200)
ap.add_argument("--plain", action="store_true", help='also ordinary "..." literals')
ap.add_argument("files", nargs="+")
args = ap.parse_args()

root = os.path.dirname(os.path.abspath(__file__))
out = os.path.join(root, "corpus", args.target)
os.makedirs(out, exist_ok=True)
seen = []
for path in args.files:
    text = open(path, encoding="utf-8", errors="surrogateescape").read()
    for m in re.finditer(r'R"([^(\s]{0,8})\((.*?)\)\1"', text, re.S):
        lit = m.group(2)
        if args.match and not re.search(args.match, lit, re.S):
            continue
        if lit not in seen:
            seen.append(lit)
    if args.plain:
        for m in re.finditer(r'(?<![R\w])"((?:[^"\\\n]|\\.)*)"', text):
            lit = c_unescape(m.group(1))
            if args.match and not re.search(args.match, lit, re.S):
                continue
            if lit not in seen:
                seen.append(lit)
seen = seen[: args.max]
prefixes = [bytes.fromhex(p) for p in args.prefix] or [b""]
for lit in seen:
    raw = lit.encode("utf-8", errors="surrogateescape")
    for p in prefixes:
        data = p + raw
        name = hashlib.sha1(data).hexdigest()[:12]
        with open(os.path.join(out, name), "wb") as f:
            f.write(data)
print(f"{args.target}: {len(seen) * len(prefixes)} seeds", file=sys.stderr)
