#!/usr/bin/env bash
# Sets up, builds the Release binary and starts a standalone node on a local
# configuration under ./var (database, state and configuration stay there).
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh

BUILD_DIR=${BUILD_DIR:-build/release}
BUILD_DIR=$BUILD_DIR bash scripts/build-node.sh

STATE_DIR=${STATE_DIR:-$PWD/var}
mkdir -p "$STATE_DIR"
CONFIG="$STATE_DIR/config.yaml"
if [ ! -f "$CONFIG" ]; then
  sed "s#@STATE_DIR@#$STATE_DIR#g" scripts/local-config.yaml > "$CONFIG"
  chmod 0660 "$CONFIG"
fi
exec "$BUILD_DIR/src/cmd/torvane/torvane" -config "$CONFIG" "$@"
