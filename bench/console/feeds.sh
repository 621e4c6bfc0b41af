#!/usr/bin/env bash
# The console's traffic pages and feeds under ingest load, in one run:
#   (a) the highest IPFIX record rate the whole node takes for DURATION
#       seconds without loss, with its console up and no viewer;
#   (b) the same with VIEWERS (10) console viewers signed in and polling
#       (console_poller: the dashboard's feeds at the page's intervals, a
#       second tab walking network statistics, traffic map, edges,
#       bandwidth, classifications, flows and IP search);
#   (c) p50 / p99 / max latency per route during (b), taken from the trial
#       at (b)'s highest lossless rate.
# The traffic goes to ADDRESSES (100000) consecutive addresses from
# FIRST_DST (10.0.0.1) inside the node's own prefixes NODE_PREFIXES
# (10.0.0.0/15), so the flow tracker holds that many addresses.
#
#   bench/console/feeds.sh [build-dir]       (default build/release, Release)
#
# The search (start rate, doubling until loss, bisection), the loss
# accounting (kernel drops of the socket; a node that exited is a loss; a
# trial the sender could not drive to 97 % of its rate is sender-bound) and
# the receive buffers are bench/ipfix/ingest.sh's; node_collector.sh adds the
# node as its collectors "node" and "node_viewers", with the node's own ring
# drops, decode errors and decoded count. Needs root for ingest.sh's sysctls.
# Everything stays on 127.0.0.1.
#
# (a) is searched again after (b) (ORDER, "node node_viewers node"), and (b)
# is set against the mean of the two, with their spread shown.
#
# Environment: VIEWERS (10), ADDRESSES, FIRST_DST, NODE_PREFIXES (as above),
# SOURCES (1000 sources cycled), DURATION (30: each viewer sees every
# polling period at least twice), START_RATE (1000000), STEPS (3),
# POLLER_FLAGS (more console_poller flags, e.g. --dwell 20), and ingest.sh's
# SENDERS, COLLECTOR_CPUS, SENDER_CPUS (the viewers run on the sender CPUs).
set -euo pipefail

HERE=$(cd "$(dirname "$0")" && pwd)
BUILD=${1:-build/release}
export NODE=$BUILD/src/cmd/torvane/torvane
export POLLER=$BUILD/bench/console/console_poller
for b in "$NODE" "$POLLER" "$BUILD/bench/ipfix/ipfix_sender"; do
  [ -x "$b" ] || { echo "missing $b: build torvane, console_poller and ipfix_sender in $BUILD (Release) first" >&2; exit 1; }
done
command -v curl >/dev/null || { echo "curl is needed to read the node's collector statistics" >&2; exit 1; }
NODE=$(realpath "$NODE")
POLLER=$(realpath "$POLLER")

export VIEWERS=${VIEWERS:-10}
ADDRESSES=${ADDRESSES:-100000}
FIRST_DST=${FIRST_DST:-10.0.0.1}
export NODE_PREFIXES=${NODE_PREFIXES:-'"10.0.0.0/15"'}
export DURATION=${DURATION:-30}
export START_RATE=${START_RATE:-1000000}
export STEPS=${STEPS:-3}
# (a) is searched before and after (b): on a shared machine the spread of
# the two shows how far the load moved during the run.
ORDER=${ORDER:-"node node_viewers node"}
export POLLER_FLAGS="--ip $FIRST_DST --range ${FIRST_DST%.*}.0/16 ${POLLER_FLAGS:-}"
# An initial admin password of this run only, never printed.
ADMIN_PASSWORD="$(python3 -c 'import secrets; print(secrets.token_urlsafe(18))')-Bench1"
export ADMIN_PASSWORD
export FEEDS_RESULTS
FEEDS_RESULTS=$(mktemp -d /tmp/console-feeds.XXXXXX)
trap 'rm -rf "$FEEDS_RESULTS"' EXIT

echo "machine: $(nproc) CPUs, uptime: $(uptime)"
echo "node $NODE; $VIEWERS viewers; $ADDRESSES destinations from $FIRST_DST in $NODE_PREFIXES; ${DURATION} s trials"
OURS=$NODE DSTS=$FIRST_DST SENDER_FLAGS="--dst-count $ADDRESSES ${SENDER_FLAGS:-}" HOLD="" \
  COLLECTORS="$ORDER" COLLECTOR_HOOKS=$HERE/node_collector.sh \
  "$HERE/../ipfix/ingest.sh" "$BUILD" 2> >(tee "$FEEDS_RESULTS/trials.log" >&2) | tee "$FEEDS_RESULTS/summary.log"
wait
echo "load after the run: $(cut -d' ' -f1-3 /proc/loadavg)"

python3 - "$FEEDS_RESULTS" <<'EOF'
import json, os, re, sys
d = sys.argv[1]
summary = open(os.path.join(d, "summary.log")).read()
trials = open(os.path.join(d, "trials.log")).read()

def found(name):
    return [(int(m.group(1)), m.group(0))
            for m in re.finditer(r"^%s: highest lossless rate (\d+) records/s.*$" % name, summary, re.M)]

A = found("node")
B = found("node_viewers")
print()
for r, line in A:
    print("(a) no viewer:    " + line)
for r, line in B:
    print("(b) with viewers: " + line)
if A and B and all(r > 0 for r, _ in A):
    a = sum(r for r, _ in A) / len(A)
    b = B[0][0]
    print("ratio (b)/(a) = %.3f against the mean of %d search(es) of (a) (%.0f records/s), drop %.1f %% (target: at most 5 %%)"
          % (b / a, len(A), a, (1 - b / a) * 100))
    if len(A) > 1:
        print("spread of (a) between its searches: %.1f %%" % ((max(r for r, _ in A) - min(r for r, _ in A)) / a * 100))

# (c): the viewer trial at (b)'s highest lossless rate (ok or sender-bound).
rates = [int(r) for r, v in re.findall(r"node_viewers @ (\d+) rec/s: (ok|senderbound)", trials)]
if not rates:
    print("(c) no lossless viewer trial: no latency table")
    sys.exit(0)
rate = max(rates)
path = os.path.join(d, "node_viewers-%d.txt" % rate)
if not os.path.exists(path):
    print("(c) the poller left no table for the trial at %d records/s" % rate)
    sys.exit(0)
lines = open(path).read().splitlines()
j = json.loads([l for l in lines if l.startswith("{")][-1])
print()
print("(c) per-route latency during (b), trial at %d records/s (%d viewers, %.0f s):" % (rate, j["viewers"], j["seconds"]))
print("%-36s %7s %6s %6s %9s %9s %9s  %s" % ("route", "ok", "absent", "errors", "p50 ms", "p99 ms", "max ms", "p99<=50ms"))
slow = []
for route, r in sorted(j["routes"].items()):
    if r["ok"] == 0:
        verdict = "absent (404)" if r["absent"] and not r["errors"] else "no 200 answer"
        print("%-36s %7d %6d %6d %9s %9s %9s  %s" % (route, r["ok"], r["absent"], r["errors"], "-", "-", "-", verdict))
        continue
    verdict = "yes" if r["p99_ms"] <= 50 else "NO"
    if r["errors"]:
        verdict += " (%d errors)" % r["errors"]
    if r["p99_ms"] > 50:
        slow.append(route)
    print("%-36s %7d %6d %6d %9.2f %9.2f %9.2f  %s" % (route, r["ok"], r["absent"], r["errors"], r["p50_ms"], r["p99_ms"], r["max_ms"], verdict))
print("routes above 50 ms at p99: %s" % (", ".join(slow) if slow else "none"))
err = path[:-len(".txt")] + ".err"
if os.path.exists(err):
    bad = [l for l in open(err).read().splitlines() if "signed in" not in l]
    if bad:
        print("first failed requests of that trial:")
        for l in bad[:10]:
            print("  " + l)
EOF
