#!/usr/bin/env bash
# Installs the benchmark peers that bench/e2e/ingest.sh and bench/ipfix/ingest.sh
# run beside this node's collector: fastnetmon, nfacctd (pmacct) and nfcapd
# (nfdump), all Debian 12 packages. Only for benchmark machines (root); CI
# and scripts/setup.sh do not install them. The packages' own services are
# not needed: the benchmarks start each peer themselves on 127.0.0.1.
set -euo pipefail
export DEBIAN_FRONTEND=noninteractive
missing=()
command -v fastnetmon >/dev/null || missing+=(fastnetmon)
command -v nfacctd >/dev/null || missing+=(pmacct)
command -v nfcapd >/dev/null || missing+=(nfdump)
if [ ${#missing[@]} -eq 0 ]; then
  echo "benchmark peers installed: fastnetmon nfacctd nfcapd"
  exit 0
fi
apt-get update -qq
apt-get install -y --no-install-recommends "${missing[@]}"
# A service the package may have started would hold ports and CPU during
# the benchmark.
for s in fastnetmon nfdump pmacct pmacctd nfacctd; do
  if command -v systemctl >/dev/null && systemctl is-active --quiet "$s" 2>/dev/null; then
    systemctl stop "$s" || true
  fi
done
echo "benchmark peers installed: ${missing[*]}"
