#!/usr/bin/env bash
# Builds the node's Release binary with the default compiler (GCC on Debian
# 12) in BUILD_DIR (build/release): the binary scripts/run.sh starts, and a
# build the test run repeats, since its own trees are built with clang.
set -euo pipefail
cd "$(dirname "$0")/.."

BUILD_DIR=${BUILD_DIR:-build/release}
cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTORVANE_TESTS=OFF -DTORVANE_BENCH=OFF
cmake --build "$BUILD_DIR" -j "${JOBS:-$(nproc)}" --target torvane
