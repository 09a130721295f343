#!/usr/bin/env python3
"""The executable loads only the shared libraries every command needs: the C library.

The C++ runtime, RE2, fmt and the two rounding-mode functions of libm are linked into the executable; libcurl and libcrypto are opened on
first use; libpq, sqlite3, OpenSSL and cpp-httplib belong to libraries the command line does not run.
A static library that pulls one of them in (a unity batch that puts a driver beside an error helper,
a new link line) makes every `zelnor --help` pay for loading and relocating it, and a C++ shared
library would bring a second C++ runtime with it, so the executable's NEEDED entries are held to
this list.

    needed_libraries_test.py PATH-TO-ZELNOR
"""
import re
import subprocess
import sys

ALLOWED = {"libc", "ld-linux-x86-64"}


def main():
    out = subprocess.run(["readelf", "-d", sys.argv[1]], check=True, capture_output=True,
                         text=True).stdout
    needed = re.findall(r"\(NEEDED\)\s+Shared library: \[([^\]]+)\]", out)
    if not needed:
        print("no NEEDED entries found in readelf output", file=sys.stderr)
        return 1
    extra = sorted(n for n in needed if n.split(".so")[0] not in ALLOWED)
    if extra:
        print("zelnor needs shared libraries that its start-up must not load: " + ", ".join(extra),
              file=sys.stderr)
        return 1
    print("NEEDED: " + ", ".join(needed))
    return 0


if __name__ == "__main__":
    sys.exit(main())
