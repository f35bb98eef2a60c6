#!/usr/bin/env bash
# The call figures side by side in one run: offer -> connected direct and through TURN
# (call_connect_bench, between homes in network namespaces of its own), and from the voice link
# (voice_link_bench, on the sound server): mouth-to-ear on a link of 40 ± 10 ms, silent 20 ms
# windows at 0, 2, 5 and 10 % loss for Opus and PCMU, CPU per call side. Each program's own
# output comes first, then one table.
#   bench/webrtc/call_figures.sh BIN_DIR [connect rounds = 10] [seconds per loss level = 5]
# The connect figures need root (the namespaces); the voice figures a sound server
# (scripts/desktop-env.sh). Without either, that program says it skipped and its rows stay empty.
set -uo pipefail
bin=${1:?usage: call_figures.sh BIN_DIR [connect rounds] [seconds per loss level]}
rounds=${2:-10}
seconds=${3:-5}
connect_out=$(mktemp)
voice_out=$(mktemp)
trap 'rm -f "$connect_out" "$voice_out"' EXIT

status=0
if [ "$(id -u)" = 0 ]; then
  # Everything it sets up stays inside a network namespace of its own.
  unshare --net -- env VELTO_BENCH_NETNS=1 "$bin/call_connect_bench" "$rounds" >"$connect_out" 2>&1
else
  "$bin/call_connect_bench" "$rounds" >"$connect_out" 2>&1
fi || status=1
"$bin/voice_link_bench" "$seconds" >"$voice_out" 2>/dev/null || status=1
cat "$connect_out" "$voice_out"

median_of() {  # the median column of call_connect_bench's row that starts with $1
  awk -v p="$1" 'index($0, p) == 1 && substr($0, 41, 1) == " " {
    split(substr($0, 41), f, " "); print f[1]; exit }' "$connect_out"
}
silent_of() {  # the Opus or PCMU column (2 or 3) of voice_link_bench's loss row $1
  awk -v l="$1" -v c="$2" '$1 == l && $2 == "%" { print $(2 * c - 1) "%" }' "$voice_out" |
    head -n 1
}
line_of() {  # what follows ": " on voice_link_bench's line that starts with $1
  grep -m 1 -F "$1" "$voice_out" | sed 's/^[^:]*: //'
}

echo
echo "call figures (connect: $rounds calls per path; voice: $seconds s per loss level)"
printf '%-58s %s\n' "offer -> connected, direct, median" "$(median_of "direct") ms"
printf '%-58s %s\n' "offer -> connected, through TURN, median (goal <= 1000 ms)" \
  "$(median_of "through TURN") ms"
printf '%-58s %s\n' "mouth-to-ear, Opus + echo cancellation, link 40 ± 10 ms" \
  "$(line_of "mouth-to-ear, Opus with echo cancellation, link")"
printf '%-58s %s\n' "CPU per call side, Opus + echo cancellation" \
  "$(line_of "CPU per call side")"
printf '%-58s %8s %8s\n' "silent 20 ms windows at the far end, loss" "Opus" "PCMU"
for loss in 0 2 5 10; do
  goal=""
  [ "$loss" = 5 ] && goal="   (goal with Opus <= 1 %)"
  printf '%-58s %8s %8s%s\n' "  $loss %" "$(silent_of "$loss" 2)" "$(silent_of "$loss" 3)" "$goal"
done
exit $status
