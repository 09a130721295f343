#!/usr/bin/env python3
"""Compares zelnor's JSON read + canonical write with Python's json module on the same documents.

Usage: bench/json_compare.py [path/to/json_bench] [--min-time SECONDS]

json_bench writes its two generated documents (about 64 KiB and 4 MiB) to a temporary directory and
runs BM_ParseCanonicalWrite; in the same run Python times json.loads followed by
json.dumps(sort_keys=True, separators=(",", ":"), ensure_ascii=False) on the same bytes. Prints MB/s
of both and their ratio.
"""
import argparse
import json
import os
import subprocess
import sys
import tempfile
import time

DOCS = [("doc_64k.json", 64 << 10), ("doc_4m.json", 4 << 20)]


def python_rate(data: bytes, min_time: float) -> float:
    """Bytes per second of loads + sorted compact dumps, best of several timed rounds."""
    def once():
        obj = json.loads(data)
        json.dumps(obj, sort_keys=True, separators=(",", ":"), ensure_ascii=False)

    once()  # warm up
    best = 0.0
    deadline = time.perf_counter() + min_time
    while True:
        start = time.perf_counter()
        n = 0
        while True:
            once()
            n += 1
            elapsed = time.perf_counter() - start
            if elapsed >= min_time / 5:
                break
        best = max(best, n * len(data) / elapsed)
        if time.perf_counter() >= deadline:
            return best


def main() -> int:
    here = os.path.dirname(os.path.abspath(__file__))
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("bench", nargs="?", default=os.path.join(here, "..", "build", "bench", "json_bench"))
    parser.add_argument("--min-time", type=float, default=2.0)
    args = parser.parse_args()

    with tempfile.TemporaryDirectory() as tmp:
        subprocess.run([args.bench, "--dump=" + tmp], check=True)
        out = subprocess.run(
            [args.bench, "--benchmark_filter=BM_ParseCanonicalWrite", "--benchmark_format=json",
             "--benchmark_repetitions=3", "--benchmark_report_aggregates_only=true",
             f"--benchmark_min_time={args.min_time / 3}"],
            check=True, capture_output=True, text=True).stdout
        ours = {}
        for b in json.loads(out)["benchmarks"]:
            if b.get("aggregate_name") == "median":
                size = int(b["run_name"].rsplit("/", 1)[1])
                ours[size] = b["bytes_per_second"]

        print(f"{'document':<14}{'bytes':>10}{'zelnor MB/s':>14}{'python MB/s':>14}{'ratio':>8}")
        worst = None
        for name, size in DOCS:
            with open(os.path.join(tmp, name), "rb") as f:
                data = f.read()
            py = python_rate(data, args.min_time)
            z = ours[size]
            ratio = z / py
            worst = ratio if worst is None else min(worst, ratio)
            print(f"{name:<14}{len(data):>10}{z / 1e6:>14.1f}{py / 1e6:>14.1f}{ratio:>7.2f}x")
    print(f"lowest ratio: {worst:.2f}x (target: at least 2x)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
