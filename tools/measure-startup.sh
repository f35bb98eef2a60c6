#!/usr/bin/env bash
# Prints the time from starting the velto process to its GUI event loop running, averaged over
# a few runs, on the offscreen platform with a throw-away HOME.
#   tools/measure-startup.sh [build/release/bin/velto] [runs]
set -euo pipefail
bin=${1:-$(dirname "$0")/../build/release/bin/velto}
runs=${2:-5}
home=$(mktemp -d)
trap 'rm -rf "$home"' EXIT
total=0
for i in $(seq "$runs"); do
  start=$(date +%s%N)
  line=$(HOME=$home QT_QPA_PLATFORM=offscreen VELTO_STARTUP_PROBE=1 "$bin" 2>/dev/null |
    grep -m1 '^event-loop-running ')
  ms=$(( (${line#event-loop-running } - start) / 1000000 ))
  echo "run $i: ${ms} ms"
  total=$((total + ms))
done
echo "start-up to event loop: $((total / runs)) ms (mean of $runs runs)"
