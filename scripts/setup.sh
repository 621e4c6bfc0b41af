#!/usr/bin/env bash
# Installs the Debian 12 packages that building and running the node need,
# and the console's browser packages (package-lock.json) into node_modules.
# With --tests it adds what the tests need: GoogleTest and Google Benchmark,
# the real peers the tests start (redis-server, gobgpd, serf), their
# fixtures' tools, Chromium for the browser tests, clang for the fuzz targets
# and lld, which links the test trees. Idempotent: what is already installed
# is skipped.
set -euo pipefail
cd "$(dirname "$0")/.."

TESTS=0
for arg in "$@"; do
  case "$arg" in
    --tests) TESTS=1 ;;
    *) echo "usage: $0 [--tests]" >&2; exit 2 ;;
  esac
done

PACKAGES=(
  # toolchain
  g++ cmake ninja-build pkg-config git
  # libraries
  libmicrohttpd-dev libcurl4-openssl-dev libasio-dev nlohmann-json3-dev
  libyaml-cpp-dev libsqlite3-dev libsqlitecpp-dev libhiredis-dev
  libmaxminddb-dev libssl-dev libcrypt-dev libabsl-dev libfmt-dev libkainjow-mustache-dev
  # the node's outgoing HTTPS (webhooks, downloads, AI APIs)
  ca-certificates
)
if [ "$TESTS" = 1 ]; then
  PACKAGES+=(
    # test and benchmark libraries, the linker of the test trees, the fuzzers' compiler,
    # the format check
    libgtest-dev libgmock-dev libbenchmark-dev libcpp-httplib-dev lld clang clang-format
    # real peers and fixtures used by the tests
    redis-server gobgpd serf sqlite3 libmaxmind-db-writer-perl openssl procps iproute2
  )
fi

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
# The console's style sheet is built with node. A node from another source
# with its own npm is kept.
command -v node >/dev/null 2>&1 || missing+=(nodejs)
command -v npm >/dev/null 2>&1 || missing+=(npm)
# The browser tests drive Debian's chromium.
if [ "$TESTS" = 1 ]; then
  command -v chromium >/dev/null 2>&1 || missing+=(chromium)
fi

if [ ${#missing[@]} -gt 0 ]; then
  SUDO=""
  if [ "$(id -u)" -ne 0 ]; then
    SUDO="sudo"
  fi
  echo "Installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# The browser packages pinned by package-lock.json, installed again whenever
# the lock file is newer than the last install. Their install scripts are not
# run: none of them needs one.
if [ ! -f node_modules/.package-lock.json ] || [ package-lock.json -nt node_modules/.package-lock.json ]; then
  echo "Installing the console's browser packages (npm ci)"
  npm ci --ignore-scripts --no-audit --no-fund --loglevel=error >/dev/null
fi
