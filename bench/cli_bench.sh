#!/usr/bin/env bash
# Start-up cost of the built executable: `zelnor --help`, `zelnor version`, `zelnor skill show` and a
# direct-mode `project list` against a loopback fake service, each run N times (default 50); prints
# the median wall time (microsecond clock, fork and exec included) and the median and largest peak
# RSS of each, and the load average before and after (wall times mean little on a busy machine).
# The first lines are floors measured the same way, in the same rounds: "floor" is /bin/true (what
# starting any process costs here), "hello-c++" a C++ hello world (std::cout, libstdc++ linked
# dynamically) and "hello-go" a Go hello world (only when a Go toolchain is present); both hellos are
# compiled by this script. The last lines give zelnor's `--help` and `version` as ratios to them.
# Commands that exit with an unexpected status stop the benchmark.
# Not part of CI.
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

# zelnor runs from a copy, as an installed executable would: a file just written by the linker can
# map more slowly than one written front to back (the hellos below are fresh files too).
cp "$zelnor" "$tmp/zelnor"
zelnor=$tmp/zelnor

# The hellos.
printf '#include <iostream>\nint main() { std::cout << "hello, world\\n"; }\n' >"$tmp/hello.cpp"
"${CXX:-g++}" -O2 -o "$tmp/hello-c++" "$tmp/hello.cpp"
floors=(floor hello-c++)
if command -v go >/dev/null; then
  mkdir "$tmp/hello-go-src"
  printf 'package main\n\nimport "fmt"\n\nfunc main() { fmt.Println("hello, world") }\n' \
    >"$tmp/hello-go-src/main.go"
  (cd "$tmp/hello-go-src" && GO111MODULE=off go build -o "$tmp/hello-go" main.go)
  floors+=(hello-go)
else
  echo "no Go toolchain: the Go hello floor is skipped" >&2
fi

have_time=0
[[ -x /usr/bin/time ]] && have_time=1
[[ $have_time == 1 ]] || echo "/usr/bin/time not found: peak RSS skipped" >&2

# Microseconds between two readings of bash's clock $EPOCHREALTIME (read straight into variables:
# a command substitution would time a subshell's fork too).
elapsed_us() {
  local a=${1//[.,]/} b=${2//[.,]/}
  echo $((10#$b - 10#$a))
}

median() { sort -g | awk '{a[NR]=$1} END {print (NR%2 ? a[(NR+1)/2] : (a[NR/2]+a[NR/2+1])/2)}'; }

# sample [--any-status] [--program PATH] NAME ARGS...: runs zelnor (or PATH) with ARGS once, timed
# from this shell, and once more under /usr/bin/time for the peak RSS; appends a "microseconds
# kilobytes status" line to NAME's samples. A non-zero exit status fails the benchmark unless
# --any-status is given (a signal always does).
sample() {
  local any_status=0 program=$zelnor
  while [[ $1 == --* ]]; do
    case $1 in
      --any-status) any_status=1 ;;
      --program) program=$2 && shift ;;
    esac
    shift
  done
  local name=$1 t0 t1 rss=0 status=0
  shift
  t0=$EPOCHREALTIME
  "$program" "$@" >/dev/null 2>"$tmp/stderr" || status=$?
  t1=$EPOCHREALTIME
  if ((status > 128 || (status != 0 && any_status == 0))); then
    echo "$name failed (status $status): $(cat "$tmp/stderr")" >&2
    exit 1
  fi
  if [[ $have_time == 1 ]]; then
    /usr/bin/time -f "%M" -o "$tmp/one" "$program" "$@" >/dev/null 2>&1 || true
    rss=$(tail -n1 "$tmp/one")
  fi
  echo "$(elapsed_us "$t0" "$t1") $rss $status" >>"$tmp/$name.samples"
}

# report NAME: the medians of NAME's samples.
report() {
  local name=$1 out=$tmp/$1.samples wall rss max status
  wall=$(cut -d' ' -f1 "$out" | median)
  rss=$(cut -d' ' -f2 "$out" | median)
  max=$(cut -d' ' -f2 "$out" | sort -n | tail -n1)
  status=$(tail -n1 "$out" | cut -d' ' -f3)
  wall=$(awk -v us="$wall" 'BEGIN {printf "%.2f", us / 1000}')
  if [[ $have_time == 1 ]]; then
    printf '%-14s runs=%d status=%d median_wall_ms=%s median_peak_rss_kb=%s max_peak_rss_kb=%s\n' \
      "$name" "$runs" "$status" "$wall" "$rss" "$max"
  else
    printf '%-14s runs=%d status=%d median_wall_ms=%s\n' "$name" "$runs" "$status" "$wall"
  fi
}

# The commands take turns, round after round, so that a change in the machine's load weighs on
# all of them alike.
echo "load average before: $(cut -d' ' -f1-3 /proc/loadavg)"
for _ in $(seq "$runs"); do
  sample --program /bin/true floor
  sample --program "$tmp/hello-c++" hello-c++
  [[ -x $tmp/hello-go ]] && sample --program "$tmp/hello-go" hello-go
  sample help --help
  sample version version
  # The guidance skill may be left out of a build; its answer then is an error, timed all the same.
  sample --any-status skill-show skill show
  sample project-list --url "$url" --token-file "$tmp/token" project list
done
for name in "${floors[@]}" help version skill-show project-list; do report "$name"; done

# median_wall_us NAME, median_rss_kb NAME
median_wall_us() { cut -d' ' -f1 "$tmp/$1.samples" | median; }
median_rss_kb() { cut -d' ' -f2 "$tmp/$1.samples" | median; }
for name in help version; do
  for floor in "${floors[@]:1}"; do
    awk -v n="$name" -v f="$floor" -v a="$(median_wall_us "$name")" -v b="$(median_wall_us "$floor")" \
      -v ra="$(median_rss_kb "$name")" -v rb="$(median_rss_kb "$floor")" \
      'BEGIN {printf "%-8s / %-10s wall=%.2fx", n, f, a / b;
              if (rb > 0) printf " peak_rss=%.2fx", ra / rb; printf "\n"}'
  done
done
echo "load average after:  $(cut -d' ' -f1-3 /proc/loadavg)"
