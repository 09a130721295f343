#!/usr/bin/env bash
# Start-up cost of the built executable: `zelnor --help` and a direct-mode `project list` against a
# loopback fake service, each run N times (default 50); prints the median wall time and the median
# and largest peak RSS of each. Not part of CI.
#
#   bench/cli_bench.sh [build-dir] [runs]
set -euo pipefail
build=${1:-${ZELNOR_BUILD_DIR:-$(dirname "$0")/../build}}
runs=${2:-50}
zelnor=$build/src/cmd/zelnor/zelnor
fake=$build/bench/fake_service_main
for f in "$zelnor" "$fake"; do
  [[ -x $f ]] || { echo "missing $f (build targets zelnor and fake_service_main)" >&2; exit 1; }
done

tmp=$(mktemp -d)
chmod 700 "$tmp"
fake_pid=
cleanup() {
  [[ -n $fake_pid ]] && kill "$fake_pid" 2>/dev/null && wait "$fake_pid" 2>/dev/null
  rm -rf "$tmp"
}
trap cleanup EXIT

"$fake" >"$tmp/url" &
fake_pid=$!
for _ in $(seq 100); do [[ -s $tmp/url ]] && break; sleep 0.05; done
url=$(head -n1 "$tmp/url")
[[ -n $url ]] || { echo "fake service did not start" >&2; exit 1; }
(umask 077 && printf 'bench-token\n' >"$tmp/token")

have_time=0
[[ -x /usr/bin/time ]] && have_time=1
[[ $have_time == 1 ]] || echo "/usr/bin/time not found: wall time from bash, RSS skipped" >&2

# measure NAME ARGS...: runs zelnor ARGS $runs times; one "seconds kilobytes" line per run.
measure() {
  local name=$1 out=$tmp/$1.samples
  shift
  : >"$out"
  for _ in $(seq "$runs"); do
    if [[ $have_time == 1 ]]; then
      /usr/bin/time -f "%e %M" -o "$tmp/one" "$zelnor" "$@" >/dev/null 2>"$tmp/stderr" ||
        { echo "$name failed: $(cat "$tmp/stderr")" >&2; exit 1; }
      cat "$tmp/one" >>"$out"
    else
      local TIMEFORMAT=%R t
      t=$( { time "$zelnor" "$@" >/dev/null 2>"$tmp/stderr"; } 2>&1 ) ||
        { echo "$name failed: $(cat "$tmp/stderr")" >&2; exit 1; }
      echo "$t 0" >>"$out"
    fi
  done
  local wall rss max
  wall=$(cut -d' ' -f1 "$out" | sort -g | awk '{a[NR]=$1} END {print (NR%2 ? a[(NR+1)/2] : (a[NR/2]+a[NR/2+1])/2)}')
  rss=$(cut -d' ' -f2 "$out" | sort -n | awk '{a[NR]=$1} END {print (NR%2 ? a[(NR+1)/2] : (a[NR/2]+a[NR/2+1])/2)}')
  max=$(cut -d' ' -f2 "$out" | sort -n | tail -n1)
  if [[ $have_time == 1 ]]; then
    printf '%-14s runs=%d median_wall_s=%s median_peak_rss_kb=%s max_peak_rss_kb=%s\n' \
      "$name" "$runs" "$wall" "$rss" "$max"
  else
    printf '%-14s runs=%d median_wall_s=%s\n' "$name" "$runs" "$wall"
  fi
}

measure help --help
measure project-list --url "$url" --token-file "$tmp/token" project list
