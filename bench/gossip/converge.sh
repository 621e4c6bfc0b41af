#!/usr/bin/env bash
# Membership convergence of N members on 127.0.0.1: our gossip layer
# (gossip_converge, one process) and, in the same run, N serf agents (one
# process each, -profile=lan like ours). For serf, every agent's member list
# is read in turn with `serf members`, so its figures are as coarse as one
# round of N reads (printed as poll_round_s).
#
#   bench/gossip/converge.sh [build-dir] [members]
#
# Everything runs on loopback and stops by itself (120 s per phase at most).
set -euo pipefail
BUILD=${1:-build/bench}
N=${2:-50}
BASE_PORT=${BASE_PORT:-28000}

echo "== ours"
"$BUILD/bench/gossip/gossip_converge" --members "$N" --profile lan || true

command -v serf >/dev/null || { echo "serf not installed: peer skipped"; exit 0; }
echo "== serf $(serf version | head -1)"
DIR=$(mktemp -d)
PIDS=()
cleanup() {
  for p in "${PIDS[@]}"; do kill -9 "$p" 2>/dev/null || true; done
  rm -rf "$DIR"
}
trap cleanup EXIT
now() { date +%s.%N; }
alive_everywhere() {  # $1: expected alive count, $2: agents to ask
  local want=$1 count=$2 i n
  for ((i = 0; i < count; i++)); do
    n=$(serf members -rpc-addr=127.0.0.1:$((BASE_PORT + 1000 + i)) -status=alive 2>/dev/null | wc -l)
    [ "$n" -eq "$want" ] || return 1
  done
}
START=$(now)
for ((i = 0; i < N; i++)); do
  JOIN=()
  [ "$i" -gt 0 ] && JOIN=(-join=127.0.0.1:$BASE_PORT)
  serf agent -node=s$i -bind=127.0.0.1:$((BASE_PORT + i)) -rpc-addr=127.0.0.1:$((BASE_PORT + 1000 + i)) \
    -profile=lan "${JOIN[@]}" >"$DIR/s$i.log" 2>&1 &
  PIDS+=($!)
  if [ "$i" -eq 0 ]; then  # the seed answers before the others join it
    until serf members -rpc-addr=127.0.0.1:$((BASE_PORT + 1000)) >/dev/null 2>&1; do sleep 0.05; done
  fi
done
DEADLINE=$(( $(date +%s) + 120 ))
until alive_everywhere "$N" "$N"; do
  [ "$(date +%s)" -lt "$DEADLINE" ] || { echo "serf: no convergence within 120 s"; exit 1; }
done
T1=$(now)
R0=$(now); alive_everywhere "$N" "$N" || true; R1=$(now)
# The agents' own log lines (one-second stamps) give a finer figure: the
# last "EventMemberJoin" any agent logged.
last_event() {  # $1: pattern; prints the latest stamp over all logs in epoch seconds
  grep -h "$1" "$DIR"/s*.log | sed -E 's#^ *([0-9/]+ [0-9:]+).*#\1#' | sort | tail -1 | xargs -I{} date -d "{}" +%s
}
echo "members=$N all_see_all_s=$(echo "$T1 - $START" | bc) poll_round_s=$(echo "$R1 - $R0" | bc)" \
  "last_join_logged_after_s=$(( $(last_event 'EventMemberJoin') - ${START%.*} ))"
LAST=$((N - 1))
KILLED=$(now)
kill -9 "${PIDS[$LAST]}"
DEADLINE=$(( $(date +%s) + 120 ))
until alive_everywhere "$LAST" "$LAST"; do
  [ "$(date +%s)" -lt "$DEADLINE" ] || { echo "serf: kill not detected within 120 s"; exit 1; }
done
T2=$(now)
echo "killed=s$LAST all_see_dead_s=$(echo "$T2 - $KILLED" | bc)" \
  "last_failed_logged_after_s=$(( $(last_event "EventMemberFailed: s$LAST") - ${KILLED%.*} ))"
