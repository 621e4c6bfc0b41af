#!/usr/bin/env bash
# Time from a flood's first datagram to the blackhole route (the target's /32
# with community 65535:666) at a BGP peer, through the real node: the
# torvane binary runs standalone with a temporary configuration (Redis off,
# a temporary database, low thresholds, aggregation_window 1) and a gobgpd
# on loopback as its BGP neighbour; bench/ipfix's ipfix_sender feeds it.
#
#   bench/e2e/time_to_route.sh [build-dir]     (default build/bench-e2e, Release)
#
# Steady traffic goes to TARGETS for BASELINE seconds (its rate changes a
# little every second: a flat baseline has no variance to score against),
# and keeps going. Then each target in turn gets a spoofed-source flood until
# its route reaches gobgpd (the line of `gobgp monitor global rib` that
# announces it, stamped on arrival; the start is the sender's launch, its
# first datagram follows within a few milliseconds), and the flood stops. At the end the script waits (up to WITHDRAW_WAIT seconds) for
# the routes to be withdrawn once all traffic stops, and reports that time
# too. Everything stays on 127.0.0.1 and every sender is bounded in time.
#
# Environment: TARGETS (203.0.113.10,203.0.113.11,203.0.113.12), BASELINE (15;
# 310 with FAST_PATH=1), FLOOD_RATE (20000 records/s), FLOOD_PACKETS (50) and
# FLOOD_OCTETS (60000) per flood record, STEADY_RATE (200 records/s +-20%, 20
# packets each), FLOOD_MAX (60 s per flood), POLL (0.02), WITHDRAW_WAIT (120;
# 0 skips the withdrawal), FAST_PATH (0; 1 turns on
# detection.fast_detect_enabled, which never reports in the first five
# minutes after start, hence the longer baseline), BACKGROUND_RATE (0
# records/s; when set, one more sender keeps that rate from the baseline to
# the end, spread over BACKGROUND_DSTS with BACKGROUND_SOURCES sources, so
# the figure is taken while the node ingests it).
#
# Exits non-zero when a flood got no route within FLOOD_MAX, or when a
# background address was blackholed.
set -euo pipefail

BUILD=${1:-build/bench-e2e}
TARGETS=${TARGETS:-203.0.113.10,203.0.113.11,203.0.113.12}
FAST_PATH=${FAST_PATH:-0}
if [ "$FAST_PATH" = 1 ]; then BASELINE=${BASELINE:-310}; else BASELINE=${BASELINE:-15}; fi
FLOOD_RATE=${FLOOD_RATE:-20000}
FLOOD_PACKETS=${FLOOD_PACKETS:-50}
FLOOD_OCTETS=${FLOOD_OCTETS:-60000}
BACKGROUND_RATE=${BACKGROUND_RATE:-0}
BACKGROUND_DSTS=${BACKGROUND_DSTS:-203.0.113.100,203.0.113.101,203.0.113.102,203.0.113.103,203.0.113.104,203.0.113.105,203.0.113.106,203.0.113.107}
BACKGROUND_SOURCES=${BACKGROUND_SOURCES:-5000}
STEADY_RATE=${STEADY_RATE:-200}
FLOOD_MAX=${FLOOD_MAX:-60}
POLL=${POLL:-0.02}
WITHDRAW_WAIT=${WITHDRAW_WAIT:-120}

NODE=$BUILD/src/cmd/torvane/torvane
SENDER=$BUILD/bench/ipfix/ipfix_sender
for b in "$NODE" "$SENDER" /usr/bin/gobgpd /usr/bin/gobgp; do
  [ -x "$b" ] || { echo "missing $b (build torvane and ipfix_sender in $BUILD, Release; gobgpd from scripts/setup.sh)" >&2; exit 1; }
done
NODE=$(realpath "$NODE")
SENDER=$(realpath "$SENDER")

WORK=$(mktemp -d /tmp/time-to-route.XXXXXX)
PIDS=()
cleanup() {
  for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${PIDS[@]}"; do wait "$p" 2>/dev/null || true; done
  if [ -n "${KEEP:-}" ]; then echo "kept $WORK"; else rm -rf "$WORK"; fi
}
trap cleanup EXIT

free_port() { python3 -c 'import socket,sys; s=socket.socket(socket.AF_INET, getattr(socket, sys.argv[1])); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])' "$1"; }
NODE_BGP=$(free_port SOCK_STREAM)
API=$(free_port SOCK_STREAM)
GOBGP_BGP=$(free_port SOCK_STREAM)
GOBGP_API=$(free_port SOCK_STREAM)
IPFIX=$(free_port SOCK_DGRAM)
now_ns() { date +%s%N; }
now_us() { echo "${EPOCHREALTIME/./}"; }
gobgp_cli() { /usr/bin/gobgp -u 127.0.0.1 -p "$GOBGP_API" "$@" 2>/dev/null; }

# gobgpd connects to the node, which listens for it; iBGP, unicast and FlowSpec.
cat >"$WORK/gobgpd.toml" <<EOT
[global.config]
  as = 65000
  router-id = "10.255.0.1"
  port = $GOBGP_BGP
  local-address-list = ["127.0.0.1"]

[[neighbors]]
  [neighbors.config]
    neighbor-address = "127.0.0.1"
    peer-as = 65000
  [neighbors.transport.config]
    passive-mode = false
    local-address = "127.0.0.1"
    remote-port = $NODE_BGP
  [neighbors.timers.config]
    connect-retry = 1
    hold-time = 9
    keepalive-interval = 3
  [[neighbors.afi-safis]]
    [neighbors.afi-safis.config]
      afi-safi-name = "ipv4-unicast"
  [[neighbors.afi-safis]]
    [neighbors.afi-safis.config]
      afi-safi-name = "ipv4-flowspec"
EOT
/usr/bin/gobgpd -f "$WORK/gobgpd.toml" -t toml -p --pprof-disable --api-hosts="127.0.0.1:$GOBGP_API" \
  >"$WORK/gobgpd.log" 2>&1 &
PIDS+=($!)

cat >"$WORK/config.yaml" <<EOT
mode: standalone
edge:
  name: bench-edge
database:
  path: $WORK/torvane.db
redis:
  enabled: false
peer:
  enabled: false
mesh:
  enabled: false
update:
  enabled: false
webhooks:
  enabled: false
api:
  port: $API
logging:
  level: info
  format: json
bgp:
  enabled: true
  local_asn: 65000
  router_id: 192.0.2.254
  neighbors: ["127.0.0.1"]
  listen_port: $NODE_BGP
  hold_time: 9
network:
  prefixes: ["203.0.113.0/24"]
detection:
  enabled: true
  aggregation_window: 1
  min_baseline_samples: 6
  early_detect_min_samples: 6
  packet_rate_z: 3
  min_packet_rate: 100
  min_duration: 1
  auto_mitigate: true
  fast_detect_enabled: $([ "$FAST_PATH" = 1 ] && echo true || echo false)
ipfix:
  enabled: true
  listen_addr: 127.0.0.1:$IPFIX
EOT
# From its own directory: no GeoIP database is found there.
(cd "$WORK" && exec "$NODE" --config "$WORK/config.yaml" >"$WORK/node.out" 2>"$WORK/node.err") &
PIDS+=($!)

wait_for() {  # wait_for SECONDS command...
  local deadline=$(($(date +%s) + $1))
  shift
  while ! "$@"; do
    [ "$(date +%s)" -ge "$deadline" ] && return 1
    sleep 0.2
  done
}
node_started() { grep -qs "Varnholt Torvane started successfully" "$WORK/node.out" "$WORK/node.err"; }
established() {
  gobgp_cli -j neighbor 127.0.0.1 | python3 -c 'import json,sys; j=json.load(sys.stdin); sys.exit(0 if j["state"]["session_state"] in (6, "established", "ESTABLISHED") else 1)' 2>/dev/null
}
# Targets (comma-separated) whose /32 carries 65535:666 in gobgpd's table.
blackholed() {
  gobgp_cli -j global rib -a ipv4 | python3 -c '
import json, sys
try: rib = json.load(sys.stdin)
except Exception: rib = {}
out = []
for prefix, paths in (rib or {}).items():
    for p in paths:
        if any(a.get("type") == 8 and 4294902426 in a.get("communities", []) for a in p.get("attrs", [])):
            out.append(prefix.split("/")[0])
print(",".join(sorted(set(out))))'
}
fail() {
  echo "error: $1" >&2
  echo "--- node (last lines)" >&2; tail -15 "$WORK/node.out" "$WORK/node.err" >&2
  echo "--- gobgpd (last lines)" >&2; tail -5 "$WORK/gobgpd.log" >&2
  exit 1
}

wait_for 60 node_started || fail "node did not start"
wait_for 60 established || fail "no BGP session"
echo "node up, BGP session established; baseline ${BASELINE} s to $TARGETS"

# Steady traffic: one bounded sender per second at STEADY_RATE +-20%, until
# steady.stop appears (or, at most, 15 minutes).
(
  for _ in $(seq 1 900); do
    [ -e "$WORK/steady.stop" ] && break
    rate=$((STEADY_RATE * (80 + RANDOM % 41) / 100))
    "$SENDER" --target "127.0.0.1:$IPFIX" --rate "$rate" --duration 1 --dst "$TARGETS" --sources 20 \
      --src-base 198.51.100.1 --dst-port 443 --packets 20 --octets 12000 --quiet || true
  done
) &
STEADY=$!
PIDS+=($STEADY)
if [ "$BACKGROUND_RATE" -gt 0 ]; then
  IFS=, read -r -a T0 <<<"$TARGETS"
  BG_SECONDS=$((BASELINE + ${#T0[@]} * (FLOOD_MAX + 2) + 10))
  "$SENDER" --target "127.0.0.1:$IPFIX" --rate "$BACKGROUND_RATE" --duration "$BG_SECONDS" --dst "$BACKGROUND_DSTS" \
    --sources "$BACKGROUND_SOURCES" --src-base 198.18.0.1 --dst-port 443 --packets 10 --octets 8000 --seed 7 \
    >"$WORK/background.json" &
  BACKGROUND=$!
  PIDS+=($BACKGROUND)
  echo "background: $BACKGROUND_RATE records/s to $BACKGROUND_DSTS for at most $BG_SECONDS s"
fi
# gobgpd's own stream of table changes, each line stamped (microseconds)
# when it arrives here: the arrival of the target's announcement is the
# figure, independent of how often the loop below looks.
/usr/bin/gobgp -u 127.0.0.1 -p "$GOBGP_API" -j monitor global rib -a ipv4 2>/dev/null | (
  while IFS= read -r line; do printf '%s %s\n' "${EPOCHREALTIME/./}" "$line"; done
) >"$WORK/monitor.log" &
PIDS+=($!)
# Arrival time of the target's blackhole announcement, or nothing yet.
announced_at() {
  grep -F "\"$1/32\"" "$WORK/monitor.log" | grep -F 4294902426 | grep -vF '"withdrawal":true' | head -1 | cut -d" " -f1 || true
}
sleep "$BASELINE"
[ -z "$(blackholed)" ] || fail "route before any flood: $(blackholed)"

RESULTS=()
MISSED=0
IFS=, read -r -a T <<<"$TARGETS"
for target in "${T[@]}"; do
  t0=$(now_us)
  "$SENDER" --target "127.0.0.1:$IPFIX" --rate "$FLOOD_RATE" --duration "$FLOOD_MAX" --dst "$target" --spoof \
    --protocol 17 --src-port 53 --dst-port 53 --packets "$FLOOD_PACKETS" --octets "$FLOOD_OCTETS" \
    >"$WORK/flood-$target.json" &
  FLOOD=$!
  PIDS+=($FLOOD)
  got=""
  while kill -0 "$FLOOD" 2>/dev/null; do
    got=$(announced_at "$target")
    [ -n "$got" ] && break
    sleep "$POLL"
  done
  kill "$FLOOD" 2>/dev/null || true
  wait "$FLOOD" 2>/dev/null || true
  [ -n "$got" ] || got=$(announced_at "$target")
  if [ -n "$got" ]; then
    ms=$(((got - t0) / 1000))
    RESULTS+=("$ms")
    echo "  $target: blackhole route at gobgpd ${ms} ms after the flood's first datagram"
  else
    echo "  $target: no route within ${FLOOD_MAX} s of flood"
    MISSED=$((MISSED + 1))
  fi
  sleep 1
done

if [ "${#RESULTS[@]}" -gt 0 ]; then
  printf '%s\n' "${RESULTS[@]}" | sort -n | awk -v fp="$FAST_PATH" -v bg="$BACKGROUND_RATE" '{v[NR]=$1; s+=$1} END {printf "time to route (fast path %s, background %s records/s): %d floods, min %d ms, median %d ms, max %d ms, mean %.0f ms\n", fp == 1 ? "on" : "off", bg, NR, v[1], v[int((NR+1)/2)], v[NR], s/NR}'
fi
FALSE_ROUTES=""
if [ "$BACKGROUND_RATE" -gt 0 ]; then
  IFS=, read -r -a BG <<<"$BACKGROUND_DSTS"
  for b in "${BG[@]}"; do
    [ -n "$(announced_at "$b")" ] && FALSE_ROUTES="$FALSE_ROUTES $b"
  done
  if ! kill -0 "$BACKGROUND" 2>/dev/null; then
    echo "warning: the background sender ended before the last flood" >&2
  fi
fi

if [ "$WITHDRAW_WAIT" -gt 0 ]; then
  touch "$WORK/steady.stop"
  wait "$STEADY" 2>/dev/null || true
  t0=$(now_ns)
  gone=""
  deadline=$(($(date +%s) + WITHDRAW_WAIT))
  while [ "$(date +%s)" -lt "$deadline" ]; do
    if [ -z "$(blackholed)" ]; then gone=$(now_ns); break; fi
    sleep 0.2
  done
  if [ -n "$gone" ]; then
    echo "withdrawal: all routes gone $(((gone - t0) / 1000000)) ms after all traffic stopped"
  else
    echo "withdrawal: routes still there ${WITHDRAW_WAIT} s after all traffic stopped"
  fi
fi

if [ "$MISSED" -gt 0 ]; then
  echo "error: $MISSED of ${#T[@]} floods got no route" >&2
  exit 1
fi
if [ -n "$FALSE_ROUTES" ]; then
  echo "error: background addresses were blackholed:$FALSE_ROUTES" >&2
  exit 1
fi
