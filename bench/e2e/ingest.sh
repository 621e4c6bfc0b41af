#!/usr/bin/env bash
# Highest IPFIX record rate that the node takes for DURATION seconds without
# loss when every batch goes through the whole flow handler (detection, flow
# tracker, GeoIP over fixture databases), in two streams:
#   busy     a few busy destinations from SOURCES cycled sources;
#   spoofed  a spoofed-source flood (a random source per record) at one target.
# fastnetmon, nfacctd (pmacct) and nfcapd (nfdump), where installed
# (bench/e2e/setup_peers.sh installs them), take the same streams one after
# the other in the same run, on the same CPUs, with the same receive buffer.
# After the spoofed search our collector runs HOLD (60) seconds more at its
# highest lossless rate, for its peak resident size under the flood.
#
#   bench/e2e/ingest.sh [build-dir]        (default build/bench-e2e, Release)
#
# The search, the loss accounting (kernel drops of the socket, ring drops and
# the handled count) and the receive-buffer setup are bench/ipfix/ingest.sh's;
# this script runs it with our e2e collector. Needs root for its sysctls.
# Everything stays on 127.0.0.1.
#
# Environment: as bench/ipfix/ingest.sh (DURATION, START_RATE, STEPS,
# SENDERS, COLLECTOR_CPUS, SENDER_CPUS, ...); COLLECTORS defaults to
# "torvane fastnetmon nfacctd nfcapd"; STREAMS ("busy spoofed"); HOLD (60;
# empty: no hold run); NETWORKS (100000 networks in each fixture database).
# Every trial line shows the peak resident size (rss=) and, for ours, the
# heap allocations per handled flow while it ran (allocs/flow=).
set -euo pipefail

HERE=$(cd "$(dirname "$0")" && pwd)
BUILD=${1:-build/bench-e2e}
OURS_BIN=$BUILD/bench/e2e/e2e_ingest_collector
[ -x "$OURS_BIN" ] || { echo "missing $OURS_BIN: build e2e_ingest_collector and ipfix_sender in $BUILD (Release) first" >&2; exit 1; }
export COLLECTORS=${COLLECTORS:-"torvane fastnetmon nfacctd nfcapd"}
STREAMS=${STREAMS:-"busy spoofed"}
HOLD=${HOLD-60}
# The fixture databases are written once for the whole run (GEO_DIR, when
# given, keeps them for later runs), before any trial, since writing them
# takes longer than a trial waits for the collector's socket.
if [ -n "${GEO_DIR:-}" ]; then
  mkdir -p "$GEO_DIR"
else
  GEO_DIR=$(mktemp -d /tmp/e2e-geo.XXXXXX)
  trap 'rm -rf "$GEO_DIR"' EXIT
fi
export OURS_FLAGS="--geo-dir $GEO_DIR --networks ${NETWORKS:-100000} ${OURS_FLAGS:-}"
# shellcheck disable=SC2086
"$OURS_BIN" --listen 127.0.0.1:0 $OURS_FLAGS >"$GEO_DIR/prepare.out" 2>&1 &
PREP=$!
for _ in $(seq 1 1200); do
  grep -q '^listening' "$GEO_DIR/prepare.out" 2>/dev/null && break
  kill -0 "$PREP" 2>/dev/null || break
  sleep 0.5
done
kill -TERM "$PREP" 2>/dev/null || true
wait "$PREP" 2>/dev/null || true
grep -q '^listening' "$GEO_DIR/prepare.out" || { echo "the collector did not start: $(tail -3 "$GEO_DIR/prepare.out")" >&2; exit 1; }
echo "machine: $(nproc) CPUs, load $(cut -d' ' -f1-3 /proc/loadavg)"

for s in $STREAMS; do
  case "$s" in
    busy)
      echo "== a few busy destinations"
      OURS=$OURS_BIN DSTS=${BUSY_DSTS:-203.0.113.10,203.0.113.11,203.0.113.12,203.0.113.13} \
        SENDER_FLAGS="" HOLD="" "$HERE/../ipfix/ingest.sh" "$BUILD"
      ;;
    spoofed)
      echo "== spoofed-source flood"
      OURS=$OURS_BIN DSTS=${FLOOD_DST:-203.0.113.50} \
        SENDER_FLAGS="--spoof --protocol 17 --src-port 53" HOLD="$HOLD" "$HERE/../ipfix/ingest.sh" "$BUILD"
      ;;
    *) echo "unknown stream $s" >&2; exit 2 ;;
  esac
done
