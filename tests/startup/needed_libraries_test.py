#!/usr/bin/env python3
"""The executable loads only the shared libraries every command needs.

libcurl and libcrypto are opened on first use; libpq, sqlite3, OpenSSL and cpp-httplib belong to
libraries the command line does not run. A static library that pulls one of them in (a unity batch
that puts a driver beside an error helper, a new link line) makes every `zelnor --help` pay for
loading and relocating it, so the executable's NEEDED entries are held to this list.

    needed_libraries_test.py PATH-TO-ZELNOR
"""
import re
import subprocess
import sys

ALLOWED = {"libfmt", "libre2", "libstdc++", "libgcc_s", "libc", "libm"}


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
