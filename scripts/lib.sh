# Shared by scripts/test and scripts/zelnor: package installation and the build.
# shellcheck shell=bash

ZELNOR_ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
ZELNOR_BUILD_DIR=${ZELNOR_BUILD_DIR:-$ZELNOR_ROOT/build}

# Debian packages the build, the tests and the benchmarks need.
ZELNOR_PACKAGES=(
  g++ cmake ninja-build ccache pkg-config python3
  libpq-dev postgresql libsqlite3-dev
  libcurl4 libcurl4-openssl-dev libcpp-httplib-dev libssl-dev openssl
  libre2-dev libfmt-dev libzip-dev
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  golang-go
)

zelnor_install_packages() {
  local missing=()
  local p
  for p in "${ZELNOR_PACKAGES[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
      missing+=("$p")
    fi
  done
  # Node.js and npm run the MCP interoperability test; machines that already have them keep theirs.
  if ! command -v node >/dev/null || ! command -v npm >/dev/null; then
    missing+=(nodejs npm)
  fi
  [ ${#missing[@]} -eq 0 ] && return 0
  echo "installing: ${missing[*]}" >&2
  local sudo=()
  [ "$(id -u)" -ne 0 ] && sudo=(sudo)
  "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get update -qq
  "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}"
}

zelnor_configure() {
  local dir=$1
  shift
  export CCACHE_BASEDIR=$ZELNOR_ROOT
  export CCACHE_NOHASHDIR=1
  if [ ! -f "$dir/build.ninja" ]; then
    cmake -S "$ZELNOR_ROOT" -B "$dir" -G Ninja "$@" >/dev/null
  fi
}

zelnor_build() {
  local dir=$1
  shift
  zelnor_configure "$dir"
  cmake --build "$dir" -- "$@"
}
