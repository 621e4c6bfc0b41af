# shellcheck shell=bash
# Collector hooks for bench/ipfix/ingest.sh (COLLECTOR_HOOKS): the whole node
# (the torvane binary, standalone, Redis, BGP and the mesh off, detection and
# the traffic classifier on, a temporary database) as two collectors of the
# same search:
#   node          the node with its console and nobody looking at it;
#   node_viewers  the same node with VIEWERS console viewers (console_poller)
#                 signed in and polling for the whole trial.
# Loss is ingest.sh's kernel drop count of the node's IPFIX socket, plus the
# node's own collector statistics read over its API at the end of the trial
# (GET /api/v1/flows/stats with a console session): ring drops, decode
# errors or rejected datagrams make the trial a loss, and otherwise the
# decoded flow count must equal what the sender sent. A node that exited is
# a loss (ingest.sh's check).
#
# Needs from the sourcing script: NODE, POLLER, VIEWERS, NODE_PREFIXES,
# FEEDS_RESULTS (where each viewer trial's latency table is kept, as
# node_viewers-<rate>.txt), ADMIN_PASSWORD, POLLER_FLAGS; and ingest.sh's
# free_port, pin_collector and pin_sender.

NODE_DIR=""
NODE_API=""
POLLER_PID=""

available_node() { return 0; }
available_node_viewers() { return 0; }

start_node_common() {
  local port=$1 dir=$2
  NODE_DIR=$dir
  # Drawn below the kernel's ephemeral range (32768 and up): a port handed
  # out by bind(0) can be taken by any outgoing connection of the machine
  # before the node listens on it.
  NODE_API=$(python3 -c '
import random, socket
for _ in range(1000):
    p = random.randint(20000, 32000)
    s = socket.socket()
    try:
        s.bind(("0.0.0.0", p))
    except OSError:
        continue
    finally:
        s.close()
    print(p)
    break
')
  cat >"$dir/config.yaml" <<EOT
mode: standalone
setup_complete: true
edge:
  name: bench-edge
  region: bench-region
database:
  path: $dir/torvane.db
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
bgp:
  enabled: false
detection:
  enabled: true
signatures:
  enabled: true
  ai_enabled: false
api:
  port: $NODE_API
logging:
  level: warn
  format: json
network:
  prefixes: [$NODE_PREFIXES]
ipfix:
  enabled: true
  listen_addr: 127.0.0.1:$port
EOT
  chmod 600 "$dir/config.yaml"
  HOME=$dir TORVANE_ADMIN_PASSWORD=$ADMIN_PASSWORD pin_collector "$NODE" -config "$dir/config.yaml" >"$dir/out" 2>"$dir/err" &
  PID=$!
}

start_node() {
  POLLER_PID=""
  start_node_common "$@"
}

start_node_viewers() {
  start_node_common "$@"
  # The viewers sign in as soon as the node answers (the poller retries its
  # first GET /login) and poll until the trial's stop.
  # shellcheck disable=SC2086
  TORVANE_ADMIN_PASSWORD=$ADMIN_PASSWORD pin_sender "$POLLER" --port "$NODE_API" --viewers "$VIEWERS" $POLLER_FLAGS \
    >"$2/poller.out" 2>"$2/poller.err" &
  POLLER_PID=$!
}

# The node's collector statistics, read with a console session before it stops.
node_stats() {
  local jar=$NODE_DIR/cookies
  printf '%s' "$ADMIN_PASSWORD" | curl -s -o /dev/null -c "$jar" --max-time 30 \
    --data-urlencode username=admin --data-urlencode password@- "http://127.0.0.1:$NODE_API/login" || true
  curl -s -b "$jar" --max-time 30 -w '%{stderr}stats: HTTP %{http_code}\n' "http://127.0.0.1:$NODE_API/api/v1/flows/stats" \
    >"$NODE_DIR/stats.json" 2>"$NODE_DIR/stats.err" || true
  rm -f "$jar"
}

stop_node_process() {
  kill -TERM "$PID" 2>/dev/null || true
  local _
  for _ in $(seq 1 300); do
    kill -0 "$PID" 2>/dev/null || break
    sleep 0.1
  done
  kill -KILL "$PID" 2>/dev/null || true
  wait "$PID" 2>/dev/null || true
}

stop_node() {
  node_stats
  stop_node_process
}

stop_node_viewers() {
  node_stats
  if [ -n "$POLLER_PID" ]; then
    kill -TERM "$POLLER_PID" 2>/dev/null || true
    wait "$POLLER_PID" 2>/dev/null || true
    POLLER_PID=""
    local rate=${NODE_DIR##*-}
    cp "$NODE_DIR/poller.out" "$FEEDS_RESULTS/node_viewers-$rate.txt" 2>/dev/null || true
    cp "$NODE_DIR/poller.err" "$FEEDS_RESULTS/node_viewers-$rate.err" 2>/dev/null || true
  fi
  stop_node_process
}

count_node() {
  python3 - "$1/stats.json" <<'EOF'
import json, sys
try:
    j = json.load(open(sys.argv[1]))
except Exception as e:
    # No statistics: the trial cannot be shown lossless.
    err = open(sys.argv[1][:-len("stats.json")] + "stats.err").read().strip()
    print("  node statistics unreadable (%s; %s): %r" % (e, err, open(sys.argv[1]).read()[:200]), file=sys.stderr)
    print(-1)
    sys.exit(0)
lost = {k: j.get(k) for k in ("RingBufferDropped", "DecodeErrors", "DatagramsRejected") if j.get(k) != 0}
if lost:
    print("  node lost flows: %s" % lost, file=sys.stderr)
print(j["FlowsDecoded"] if not lost else -1)
EOF
}
count_node_viewers() { count_node "$@"; }
