#!/usr/bin/env python3
"""Client instructions per mapped row of a store call and of its raw libpq replay, under callgrind.

Runs one store-vs-raw benchmark program under `valgrind --tool=callgrind` (one short repetition of
the benchmarks the filter picks), then reads the call graph: for each named function, its inclusive
instructions divided by its calls and by the rows one call maps. Instruction counts do not depend on
the machine's load, which the time ratios do.

  bench/instructions_per_row.py build/bench/agent_messages_bench 'BM_HistoryForward' 50 \
      SessionForward 'RawRun('
  bench/instructions_per_row.py build/bench/member_cleanup_bench 'Capture' 4353 \
      'AdsCaptureMemberCleanup(' RawReplaySent

Arguments: the program, a --benchmark_filter, the rows one call maps, and one substring of a
function name per side (the first function whose name holds it counts). Needs valgrind and
ZELNOR_TEST_POSTGRES_DSN.
"""
import os
import re
import subprocess
import sys
import tempfile
from collections import defaultdict


def read_callgrind(path):
    """Inclusive instructions and calls per function name."""
    names = {}

    def name_of(ref):
        m = re.match(r"\((\d+)\)(?: (.*))?", ref)
        if not m:
            return ref
        if m.group(2) is not None:
            names[m.group(1)] = m.group(2)
        return names.get(m.group(1), ref)

    own = defaultdict(int)
    called = defaultdict(int)
    calls = defaultdict(int)
    fn = callee = None
    pending = None
    with open(path) as f:
        for line in f:
            if line.startswith("fn="):
                fn = name_of(line[3:].strip())
            elif line.startswith("cfn="):
                callee = name_of(line[4:].strip())
            elif line.startswith("calls="):
                pending = int(line[6:].split()[0])
            elif line[:1].isdigit() or line[:1] in "+-*":
                parts = line.split()
                if len(parts) < 2 or not parts[1].isdigit():
                    continue
                if pending is not None:
                    called[fn] += int(parts[1])
                    calls[callee] += pending
                    pending = None
                else:
                    own[fn] += int(parts[1])
    return {n: (own[n] + called[n], calls[n]) for n in set(own) | set(calls)}


def main(argv):
    if len(argv) < 5:
        print(__doc__, file=sys.stderr)
        return 2
    program, flt, rows, sides = argv[1], argv[2], int(argv[3]), argv[4:]
    with tempfile.TemporaryDirectory() as tmp:
        out = os.path.join(tmp, "callgrind.out")
        run = subprocess.run(
            ["valgrind", "--tool=callgrind", "--callgrind-out-file=" + out, program,
             "--benchmark_filter=" + flt, "--benchmark_repetitions=1",
             "--benchmark_min_time=0.5"],
            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
        if run.returncode != 0 or not os.path.exists(out):
            print(run.stderr[-2000:], file=sys.stderr)
            return 1
        graph = read_callgrind(out)
    status = 0
    for side in sides:
        found = [(n, v) for n, v in graph.items() if side in n and v[1] > 0]
        if not found:
            print(f"{side}: not called", file=sys.stderr)
            status = 1
            continue
        name, (incl, calls) = max(found, key=lambda item: item[1][0])
        print(f"{side}: {calls} calls, {incl / calls:,.0f} instructions a call, "
              f"{incl / calls / rows:,.0f} per row ({rows} rows a call)")
    return status


if __name__ == "__main__":
    sys.exit(main(sys.argv))
