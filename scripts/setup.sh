#!/usr/bin/env bash
# Installs every Debian 12 package that building, testing and running the node
# need. Idempotent: packages already installed are skipped.
set -euo pipefail

PACKAGES=(
  # toolchain
  g++ cmake ninja-build pkg-config ccache git
  # libraries
  libgtest-dev libgmock-dev libbenchmark-dev
  libcpp-httplib-dev libcurl4-openssl-dev libasio-dev nlohmann-json3-dev
  libyaml-cpp-dev libsqlite3-dev libsqlitecpp-dev libhiredis-dev
  libmaxminddb-dev libssl-dev libcrypt-dev libabsl-dev libfmt-dev libkainjow-mustache-dev
  # real peers and fixtures used by the tests
  redis-server gobgpd serf sqlite3 libmaxmind-db-writer-perl clang
  ca-certificates procps iproute2
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

SUDO=""
if [ "$(id -u)" -ne 0 ]; then
  SUDO="sudo"
fi
echo "Installing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
