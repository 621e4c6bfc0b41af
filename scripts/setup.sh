#!/usr/bin/env bash
# Installs every Debian 12 package that building, testing and running the node
# need, and the console's browser packages (package-lock.json) into
# node_modules. Idempotent: what is already installed is skipped.
set -euo pipefail
cd "$(dirname "$0")/.."

PACKAGES=(
  # toolchain
  g++ cmake ninja-build pkg-config ccache git
  # libraries
  libgtest-dev libgmock-dev libbenchmark-dev
  libmicrohttpd-dev libcpp-httplib-dev libcurl4-openssl-dev libasio-dev nlohmann-json3-dev
  libyaml-cpp-dev libsqlite3-dev libsqlitecpp-dev libhiredis-dev
  libmaxminddb-dev libssl-dev libcrypt-dev libabsl-dev libfmt-dev libkainjow-mustache-dev
  # real peers and fixtures used by the tests
  redis-server gobgpd serf sqlite3 libmaxmind-db-writer-perl clang openssl
  ca-certificates procps iproute2
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
# The console's style sheet is built with node, and its browser tests drive
# Debian's chromium. A node from another source with its own npm is kept.
command -v node >/dev/null 2>&1 || missing+=(nodejs)
command -v npm >/dev/null 2>&1 || missing+=(npm)
command -v chromium >/dev/null 2>&1 || missing+=(chromium)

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
