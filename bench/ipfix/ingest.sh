#!/usr/bin/env bash
# Highest IPFIX record rate that a collector takes for DURATION seconds
# without loss, for this node's collector and, when installed, fastnetmon,
# nfacctd (pmacct) and nfcapd (nfdump), measured one after the other in the
# same run with the same sender, stream and receive buffer.
#
#   bench/ipfix/ingest.sh [build-dir]       (default build/ipfix-release)
#
# Loss is the socket's kernel drops (/proc/net/udp) plus, where the
# collector reports it, what it lost or did not count itself (our ring
# drops and handler count; nfcapd's stored flow count). The run raises
# net.core.rmem_max and rmem_default and restores them on exit, so every
# socket gets the same receive buffer (shown as rb= from `ss`). Needs root
# for the sysctls. Everything stays on 127.0.0.1.
#
# Environment: DURATION (10), START_RATE (250000), STEPS (4 bisection steps),
# LAYOUT (template|fallback), SOURCES (1000), DSTS (203.0.113.10,...),
# COLLECTORS ("torvane fastnetmon nfacctd nfcapd"), OURS (our collector
# binary; bench/e2e/ingest.sh puts the full flow handler here), OURS_FLAGS
# (more flags for it), SENDER_FLAGS (more ipfix_sender flags, e.g. --spoof),
# SENDERS (1: parallel sender processes sharing the rate, for rates one
# sender cannot reach), COLLECTOR_CPUS and SENDER_CPUS (taskset CPU lists;
# every collector runs on the same CPUs, the senders on theirs; empty: no
# pinning), COLLECTOR_HOOKS (a file sourced for more collectors: its
# start_NAME, stop_NAME, count_NAME and available_NAME functions), HOLD (seconds; when set, each collector of HOLD_COLLECTORS,
# default torvane, is run once more for HOLD seconds at its highest
# lossless rate and its peak resident size reported).
#
# Each trial line shows the collector's peak resident size (VmHWM) and, for
# ours, the heap allocations per handled flow.
set -euo pipefail

BUILD=${1:-build/ipfix-release}
DURATION=${DURATION:-10}
START_RATE=${START_RATE:-250000}
STEPS=${STEPS:-4}
LAYOUT=${LAYOUT:-template}
SOURCES=${SOURCES:-1000}
DSTS=${DSTS:-203.0.113.10,203.0.113.11,203.0.113.12,203.0.113.13}
COLLECTORS=${COLLECTORS:-"torvane fastnetmon nfacctd nfcapd"}
# setsockopt asks are doubled by the kernel; a socket that asks for 16 MiB
# and one that asks nothing both end up with 32 MiB.
RMEM_MAX=16777216
RMEM_DEFAULT=33554432

SENDER=$BUILD/bench/ipfix/ipfix_sender
OURS=${OURS:-$BUILD/bench/ipfix/ipfix_ingest_collector}
SENDER_FLAGS=${SENDER_FLAGS:-}
OURS_FLAGS=${OURS_FLAGS:-}
SENDERS=${SENDERS:-1}
COLLECTOR_CPUS=${COLLECTOR_CPUS:-}
SENDER_CPUS=${SENDER_CPUS:-}
HOLD=${HOLD:-}
HOLD_COLLECTORS=${HOLD_COLLECTORS:-torvane}
# Run in the background with "&", they exec, so $! is the program's own
# process (taskset execs it too): signals and /proc reach it.
pin_collector() { if [ -n "$COLLECTOR_CPUS" ]; then exec taskset -c "$COLLECTOR_CPUS" "$@"; else exec "$@"; fi; }
pin_sender() { if [ -n "$SENDER_CPUS" ]; then exec taskset -c "$SENDER_CPUS" "$@"; else exec "$@"; fi; }
for b in "$SENDER" "$OURS"; do
  [ -x "$b" ] || { echo "missing $b: build the bench targets in $BUILD (Release) first" >&2; exit 1; }
done

WORK=$(mktemp -d /tmp/ipfix-ingest.XXXXXX)
OLD_MAX=$(cat /proc/sys/net/core/rmem_max)
OLD_DEF=$(cat /proc/sys/net/core/rmem_default)
PID=""
cleanup() {
  [ -n "$PID" ] && kill "$PID" 2>/dev/null || true
  echo "$OLD_MAX" >/proc/sys/net/core/rmem_max
  echo "$OLD_DEF" >/proc/sys/net/core/rmem_default
  rm -rf "$WORK"
}
trap cleanup EXIT
echo "$RMEM_MAX" >/proc/sys/net/core/rmem_max
echo "$RMEM_DEFAULT" >/proc/sys/net/core/rmem_default

free_port() { python3 -c 'import socket; s=socket.socket(socket.AF_INET, socket.SOCK_DGRAM); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

# Kernel drops of the UDP socket bound to 127.0.0.1:$1 (empty when none).
kernel_drops() {
  local hex
  hex=$(printf '0100007F:%04X' "$1")
  awk -v a="$hex" '$2 == a { print $NF; exit }' /proc/net/udp
}
recv_buffer() { ss -uamn "sport = :$1" 2>/dev/null | grep -o 'rb[0-9]*' | head -1; }

wait_bound() {
  for _ in $(seq 1 100); do
    [ -n "$(kernel_drops "$1")" ] && return 0
    sleep 0.1
  done
  return 1
}

# ---- collectors: start_<name> PORT DIR sets PID; count_<name> prints the
# flows the collector counted, or "-" when it cannot tell.

start_torvane() {
  # shellcheck disable=SC2086
  pin_collector "$OURS" --listen "127.0.0.1:$1" $OURS_FLAGS >"$2/out" 2>"$2/err" &
  PID=$!
}
stop_torvane() { kill -TERM "$PID"; wait "$PID" 2>/dev/null || true; }
count_torvane() {
  python3 - "$1/out" <<'EOF'
import json, sys
lines = [l for l in open(sys.argv[1]) if l.startswith("{")]
j = json.loads(lines[-1])
# Ring drops count as loss: report handled flows only when nothing was dropped.
print(j["flows_handled"] if j["stats"]["RingBufferDropped"] == 0 else -1)
EOF
}
# Extra figures of our collector's last line: allocations per handled flow.
extra_torvane() {
  python3 - "$1/out" <<'EOF'
import json, sys
lines = [l for l in open(sys.argv[1]) if l.startswith("{")]
j = json.loads(lines[-1])
if "allocs_per_flow" in j:
    print("allocs/flow=%.4f" % j["allocs_per_flow"])
EOF
}

start_nfcapd() {
  mkdir -p "$2/flows"
  pin_collector nfcapd -b 127.0.0.1 -p "$1" -B "$RMEM_MAX" -w "$2/flows" -t 3600 >"$2/out" 2>&1 &
  PID=$!
}
stop_nfcapd() { kill -TERM "$PID"; wait "$PID" 2>/dev/null || true; }
count_nfcapd() {
  nfdump -R "$1/flows" -q -N -o 'fmt:%pkt' 2>/dev/null | wc -l
}

start_nfacctd() {
  cat >"$2/nfacctd.conf" <<EOF
daemonize: false
nfacctd_ip: 127.0.0.1
nfacctd_port: $1
nfacctd_pipe_size: $RMEM_MAX
plugins: print
aggregate: dst_host, proto
print_refresh_time: 60
print_output_file: $2/nfacctd.out
EOF
  pin_collector nfacctd -f "$2/nfacctd.conf" >"$2/out" 2>&1 &
  PID=$!
}
stop_nfacctd() { kill -INT "$PID"; wait "$PID" 2>/dev/null || true; }
count_nfacctd() { echo "-"; }

start_fastnetmon() {
  # The packaged configuration with netflow (IPFIX) on 127.0.0.1, no bans,
  # no other capture, and usage reporting off.
  sed -e "s|^netflow = .*|netflow = on|" \
      -e "s|^netflow_port = .*|netflow_port = $1|" \
      -e "s|^netflow_host = .*|netflow_host = 127.0.0.1|" \
      -e "s|^disable_usage_report = .*|disable_usage_report = on|" \
      -e "s|^enable_ban = .*|enable_ban = off|" \
      -e "s|^enable_ban_ipv6 = .*|enable_ban_ipv6 = off|" \
      -e "s|^sflow = .*|sflow = off|" \
      -e "s|^mirror_afpacket = .*|mirror_afpacket = off|" \
      -e "s|^networks_list_path = .*|networks_list_path = $2/networks_list|" \
      /etc/fastnetmon.conf >"$2/fastnetmon.conf"
  echo "203.0.113.0/24" >"$2/networks_list"
  pin_collector fastnetmon --configuration_file "$2/fastnetmon.conf" --log_file "$2/fastnetmon.log" --disable_pid_logic \
    >"$2/out" 2>&1 &
  PID=$!
}
stop_fastnetmon() { kill -TERM "$PID"; wait "$PID" 2>/dev/null || true; }
count_fastnetmon() { echo "-"; }

# More collectors from COLLECTOR_HOOKS, a file defining start_, stop_ and
# count_ (and available_) functions for them, e.g. bench/console's node.
if [ -n "${COLLECTOR_HOOKS:-}" ]; then
  # shellcheck disable=SC1090
  source "$COLLECTOR_HOOKS"
fi

available() {
  case "$1" in
    torvane) return 0 ;;
    nfcapd) command -v nfcapd >/dev/null && command -v nfdump >/dev/null ;;
    *) if declare -F "available_$1" >/dev/null; then "available_$1"; else command -v "$1" >/dev/null; fi ;;
  esac
}

# Peak resident size of a running process, e.g. "rss=123456kB".
peak_rss() { awk '/^VmHWM:/ { print "rss=" $2 "kB" }' "/proc/$1/status" 2>/dev/null || true; }

# The senders of one trial: SENDERS processes, each with its share of the
# rate; prints the summed records and records per second.
send() {
  local port=$1 rate=$2 dir=$3 i pids=()
  for i in $(seq 1 "$SENDERS"); do
    # shellcheck disable=SC2086
    pin_sender "$SENDER" --target "127.0.0.1:$port" --rate $((rate / SENDERS)) --duration "$DURATION" \
      --layout "$LAYOUT" --dst "$DSTS" --sources "$SOURCES" --seed "$i" $SENDER_FLAGS >"$dir/sender-$i.json" &
    pids+=($!)
  done
  for i in "${pids[@]}"; do wait "$i"; done
  python3 - "$dir" "$SENDERS" <<'EOF'
import json, sys
recs = 0; secs = 0.0
for i in range(1, int(sys.argv[2]) + 1):
    j = json.load(open("%s/sender-%d.json" % (sys.argv[1], i)))
    recs += j["records"]; secs = max(secs, j["seconds"])
print(recs, recs / secs if secs > 0 else 0)
EOF
}

# One trial: prints "ok|loss|senderbound drops=N counted=N sent=N achieved=N
# rb=.. rss=..". A collector that exited during the trial is a loss.
trial() {
  local name=$1 rate=$2 port dir sent achieved drops counted verdict rb rss extra=""
  port=$(free_port)
  dir=$WORK/$name-$rate
  mkdir -p "$dir"
  "start_$name" "$port" "$dir"
  if ! wait_bound "$port"; then
    echo "error: $name did not bind 127.0.0.1:$port ($(tail -3 "$dir/out" 2>/dev/null | tr '\n' ' '))"
    "stop_$name" || true
    PID=""
    return
  fi
  sleep 0.5
  rb=$(recv_buffer "$port")
  read -r sent achieved < <(send "$port" "$rate" "$dir")
  sleep 2  # let the collector drain its socket
  # A collector that exited during the trial lost what it did not read: its
  # socket is gone, so no drop count would read as no loss.
  local exited=""
  kill -0 "$PID" 2>/dev/null || exited=yes
  drops=$(kernel_drops "$port")
  [ -z "$drops" ] && exited=yes
  rss=$(peak_rss "$PID")
  "stop_$name" || true
  PID=""
  if [ -n "$exited" ]; then
    echo "loss exited: $name was gone at the end of the trial ($(tail -3 "$dir/out" "$dir/err" 2>/dev/null | tr '\n' ' ')) sent=$sent achieved=${achieved%.*}"
    return
  fi
  counted=$("count_$name" "$dir")
  if declare -F "extra_$name" >/dev/null; then extra=" $("extra_$name" "$dir")"; fi
  verdict=ok
  if [ "${drops:-0}" != 0 ]; then verdict=loss
  elif [ "$counted" != "-" ] && [ "$counted" != "$sent" ]; then verdict=loss
  elif python3 -c 'import sys; sys.exit(0 if float(sys.argv[1]) < 0.97*float(sys.argv[2]) else 1)' "$achieved" "$rate"; then verdict=senderbound
  fi
  echo "$verdict drops=${drops:-?} counted=$counted sent=$sent achieved=${achieved%.*} ${rb:-rb?} ${rss:-rss?}$extra"
}

search() {
  local name=$1 lo=0 hi=0 rate=$START_RATE res verdict note=""
  while :; do
    res=$(trial "$name" "$rate")
    echo "  $name @ $rate rec/s: $res" >&2
    verdict=${res%% *}
    case "$verdict" in
      ok) lo=$rate; rate=$((rate * 2)) ;;
      senderbound)
        # What the sender reached, not the rate it was asked for.
        lo=$(grep -o 'achieved=[0-9]*' <<<"$res" | cut -d= -f2)
        note=" (sender-bound: the sender reached only this rate of the $rate asked)"
        break ;;
      loss) hi=$rate; break ;;
      *) echo "$name: $res"; return ;;
    esac
  done
  if [ "$hi" != 0 ]; then
    for _ in $(seq 1 "$STEPS"); do
      rate=$(((lo + hi) / 2))
      [ "$rate" -le 0 ] && break
      res=$(trial "$name" "$rate")
      echo "  $name @ $rate rec/s: $res" >&2
      case "${res%% *}" in
        ok) lo=$rate ;;
        senderbound)
          lo=$(grep -o 'achieved=[0-9]*' <<<"$res" | cut -d= -f2)
          note=" (sender-bound: the sender reached only this rate of the $rate asked)"
          break ;;
        *) hi=$rate ;;
      esac
    done
  fi
  echo "$name: highest lossless rate ${lo} records/s for ${DURATION} s$note"
  if [ -n "$HOLD" ] && [ "$lo" != 0 ] && [[ " $HOLD_COLLECTORS " == *" $name "* ]]; then
    res=$(DURATION=$HOLD trial "$name" "$lo")
    echo "  $name @ $lo rec/s for $HOLD s: $res" >&2
    echo "$name: $HOLD s at $lo records/s: ${res%% *}, peak $(grep -o 'rss=[0-9]*kB' <<<"$res")"
  fi
}

echo "receive buffer: net.core.rmem_max=$RMEM_MAX, rmem_default=$RMEM_DEFAULT (each socket: 32 MiB); layout $LAYOUT, $SOURCES sources, destinations $DSTS${SENDER_FLAGS:+, sender flags $SENDER_FLAGS}, $SENDERS sender(s), collector $OURS${COLLECTOR_CPUS:+, collectors on CPUs $COLLECTOR_CPUS}${SENDER_CPUS:+, senders on CPUs $SENDER_CPUS}; load: $(cut -d' ' -f1-3 /proc/loadavg)"
RESULTS=()
for c in $COLLECTORS; do
  if available "$c"; then
    RESULTS+=("$(search "$c")")
  else
    RESULTS+=("$c: not installed")
  fi
done
printf '%s\n' "${RESULTS[@]}"
