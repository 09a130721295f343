# Shared by scripts/test and scripts/zelnor: package installation and the build.
# shellcheck shell=bash

ZELNOR_ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
ZELNOR_BUILD_DIR=${ZELNOR_BUILD_DIR:-$ZELNOR_ROOT/build}

# Debian packages that building and running zelnor need (scripts/zelnor installs these). The tree is
# compiled with clang 16 where it is installed (see the top CMakeLists.txt); g++ brings the C++
# library both compilers use.
ZELNOR_PACKAGES=(
  g++ clang-16 cmake ninja-build ccache mold pkg-config python3
  libpq-dev libsqlite3-dev
  libcurl4 libcurl4-openssl-dev libcpp-httplib-dev libssl-dev openssl
  libre2-dev libfmt-dev libzip-dev
)
# What the tests and the benchmarks need besides (scripts/test installs these too; clang 16's
# libFuzzer and sanitizer runtime build the fuzz targets of scripts/fuzz and the sanitizer tests; llvm's
# llvm-symbolizer gives their reports file and line; RapidJSON, header only, is the baseline of the
# JSON benchmarks and used by nothing else; clang-format-16 is the formatter scripts/check-format
# holds the tree to). The Go toolchain
# is not among them: it only regenerates the committed oracle tables by hand (tests/oracle/README.md).
ZELNOR_TEST_PACKAGES=(
  postgresql
  googletest libgtest-dev libgmock-dev libbenchmark-dev rapidjson-dev
  unzip libclang-rt-16-dev llvm clang-format-16
)
# The sanitizer runtime of clang 16 names no symbolizer it can find on Debian: point it at llvm's
# (once the test packages are installed).
zelnor_symbolizer_env() {
  if [ -z "${ASAN_SYMBOLIZER_PATH:-}" ] && command -v llvm-symbolizer >/dev/null; then
    export ASAN_SYMBOLIZER_PATH
    ASAN_SYMBOLIZER_PATH=$(command -v llvm-symbolizer)
  fi
}

# zelnor_install_packages [--tests]: installs what is missing; with --tests, the test packages and
# Node.js with npm (the MCP interoperability test) too.
zelnor_install_packages() {
  local wanted=("${ZELNOR_PACKAGES[@]}") missing=() p
  [ "${1:-}" = --tests ] && wanted+=("${ZELNOR_TEST_PACKAGES[@]}")
  for p in "${wanted[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
      missing+=("$p")
    fi
  done
  # Machines that already have Node.js and npm keep theirs.
  if [ "${1:-}" = --tests ] && { ! command -v node >/dev/null || ! command -v npm >/dev/null; }; then
    missing+=(nodejs npm)
  fi
  [ ${#missing[@]} -eq 0 ] && return 0
  echo "installing: ${missing[*]}" >&2
  local sudo=()
  [ "$(id -u)" -ne 0 ] && sudo=(sudo)
  "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get update -qq
  "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}"
}

# Whether the CMake cache of DIR already holds every -DNAME=VALUE among the arguments.
zelnor_cache_has() {
  local dir=$1 arg name value
  shift
  for arg in "$@"; do
    case $arg in
      -D*=*)
        name=${arg#-D} && value=${name#*=} && name=${name%%=*} && name=${name%%:*}
        grep -qxF "$name:BOOL=$value" "$dir/CMakeCache.txt" 2>/dev/null ||
          grep -qxF "$name:STRING=$value" "$dir/CMakeCache.txt" 2>/dev/null || return 1
        ;;
    esac
  done
}

# The revision a source build carries: the checkout's commit, or a fixed marker outside git.
zelnor_source_revision() {
  git -C "$ZELNOR_ROOT" rev-parse HEAD 2>/dev/null || echo "source-build"
}

# Configures DIR with the arguments. A source build gets the checkout's revision (the skill receipt
# and `version` need one) unless the arguments pin ZELNOR_BUILD_REVISION, as a release build does;
# a new commit changes only the generated settings header, so only build_settings.cpp recompiles.
zelnor_configure() {
  local dir=$1 arg pinned=
  shift
  export CCACHE_BASEDIR=$ZELNOR_ROOT
  export CCACHE_NOHASHDIR=1
  for arg in "$@"; do
    case $arg in -DZELNOR_BUILD_REVISION=* | -DZELNOR_BUILD_REVISION:*) pinned=1 ;; esac
  done
  [ -n "$pinned" ] || set -- "$@" "-DZELNOR_BUILD_REVISION=$(zelnor_source_revision)"
  if [ ! -f "$dir/build.ninja" ] || ! zelnor_cache_has "$dir" "$@"; then
    cmake -S "$ZELNOR_ROOT" -B "$dir" -G Ninja "$@" >/dev/null
  fi
}

# The number of parallel build jobs: ZELNOR_JOBS, else the machine's processors.
zelnor_jobs() {
  if [ -n "${ZELNOR_JOBS:-}" ]; then
    echo "$ZELNOR_JOBS"
  else
    nproc 2>/dev/null || getconf _NPROCESSORS_ONLN 2>/dev/null || echo 2
  fi
}

# zelnor_build_is_current DIR EXE: whether the executable EXE of build folder DIR needs no build:
# it exists, DIR was configured for the checkout's commit (the revision the executable carries),
# no tracked file is missing and none is newer than EXE. Outside git every file of the tree but
# the build folders counts. Takes milliseconds, so scripts/zelnor skips the build tool's own check.
zelnor_build_is_current() {
  local dir=$1 exe=$2 newer
  [ -x "$exe" ] && [ -f "$dir/build.ninja" ] || return 1
  grep -qxF "ZELNOR_BUILD_REVISION:STRING=$(zelnor_source_revision)" "$dir/CMakeCache.txt" \
    2>/dev/null || return 1
  if git -C "$ZELNOR_ROOT" rev-parse --is-inside-work-tree >/dev/null 2>&1; then
    [ -z "$(git -C "$ZELNOR_ROOT" ls-files --deleted | head -c 1)" ] || return 1
    newer=$(cd "$ZELNOR_ROOT" && git ls-files -z |
      xargs -0 -r sh -c 'exec find "$@" -maxdepth 0 -newer "$0" -print -quit' "$exe" 2>/dev/null |
      head -c 1)
  else
    newer=$(find "$ZELNOR_ROOT" \( -name .git -o -name 'build*' \) -prune -o -type f -newer "$exe" \
      -print -quit 2>/dev/null)
  fi
  [ -z "$newer" ]
}

zelnor_build() {
  local dir=$1
  shift
  zelnor_configure "$dir"
  cmake --build "$dir" -- "$@"
}
