#!/usr/bin/env bash
# Start-up time and memory of Velto, optionally beside other desktop programs, all in one batch
# on the same headless desktop (scripts/desktop-env.sh: one Xvfb, session bus, keyring, sound).
# Each run gets a fresh HOME. Time: from the process start to the map of its window; memory: PSS
# from /proc/<pid>/smaps_rollup 10 s after that map, and beside it the private (unshared) part,
# which unlike PSS does not shrink when other processes on the machine map the same libraries.
#
#   tools/measure-footprint.sh [--bin DIR] [--runs N] [--settle S] [--beside LABEL=COMMAND]...
#
# Velto is measured at its sign-in window and signed in with its main window (a local vuruz, an
# account made through velto-testpeer, then the client's automatic sign-in). A --beside program
# is measured at its first window, under its LABEL, e.g. --beside 'Editor=gedit'. Needs
# python3-xlib.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
bin=$here/build/release/bin
runs=3
settle=10
beside=()
while [ $# -gt 0 ]; do
  case $1 in
    --bin) bin=$(cd "$2" && pwd); shift 2 ;;
    --runs) runs=$2; shift 2 ;;
    --settle) settle=$2; shift 2 ;;
    --beside) beside+=("$2"); shift 2 ;;
    *) echo "usage: $0 [--bin DIR] [--runs N] [--settle S] [--beside LABEL=COMMAND]..." >&2; exit 2 ;;
  esac
done
py=/usr/bin/python3
[ -x "$py" ] || py=python3
"$py" -c 'import Xlib' 2>/dev/null || { echo "needs python3-xlib for $py (apt-get install python3-xlib)" >&2; exit 2; }
watch=$here/tools/footprint/window_watch.py

export VELTO_FORCE_ENV=1
# shellcheck source=../scripts/desktop-env.sh
source "$here/scripts/desktop-env.sh"
unset QT_QPA_PLATFORM
work=$(mktemp -d /tmp/velto-footprint.XXXXXX)
server_pid=""
cleanup_footprint() {
  if [ -n "$server_pid" ]; then kill "$server_pid" 2>/dev/null || true; wait "$server_pid" 2>/dev/null || true; fi
  rm -rf "$work"
  velto_env_stop
}
trap cleanup_footprint EXIT

fresh_home() {
  local h
  h=$(mktemp -d "$work/home.XXXXXX")
  mkdir -p "$h/.config" "$h/.local/share" "$h/.cache"
  echo "$h"
}
# measure LABEL TITLE_REGEX HOME COMMAND...: one run; prints "mapped_s pss_mib"
measure() {
  local title=$1 home=$2; shift 2
  local out
  out=$(HOME=$home XDG_CONFIG_HOME=$home/.config XDG_DATA_HOME=$home/.local/share \
    XDG_CACHE_HOME=$home/.cache "$py" "$watch" --title "$title" --settle "$settle" -- "$@" 2>&1) || {
    echo "$out" >&2; return 1; }
  echo "$(sed -n 's/^mapped_s //p' <<<"$out") $(sed -n 's/^pss_mib //p' <<<"$out") $(sed -n 's/^uss_mib //p' <<<"$out")"
}

# A local vuruz for the signed-in runs.
mkdir -p "$work/server/outbox"
"$bin/vuruz" --listen 127.0.0.1 --port 0 --db "$work/server/vuruz.db" --outbox "$work/server/outbox" \
  2>"$work/server/log" &
server_pid=$!
port=""
for _ in $(seq 100); do
  port=$(sed -n 's/.*listening on 127\.0\.0\.1:\([0-9]*\) .*/\1/p' "$work/server/log" | head -1)
  [ -n "$port" ] && break
  sleep 0.05
done
[ -n "$port" ] || { cat "$work/server/log" >&2; exit 1; }
url=ws://127.0.0.1:$port/ws

# signed_in_home USER: a fresh HOME whose store and keyring hold a verified account of USER.
signed_in_home() {
  local user=$1 home code
  home=$(fresh_home)
  coproc PEER { HOME=$home QT_QPA_PLATFORM=offscreen "$bin/velto-testpeer" 2>"$home/testpeer.log"; }
  local in=${PEER[1]} out=${PEER[0]} line
  # call ID JSON: sends a command and waits for the answer that echoes its id
  call() {
    echo "$2" >&"$in"
    while read -r -t 20 line <&"$out"; do
      [[ $line == *"\"id\":$1"[,}]* ]] && return 0
    done
    cat "$home/testpeer.log" >&2
    return 1
  }
  call 1 "{\"cmd\":\"register\",\"id\":1,\"user\":\"$user\",\"password\":\"Footprint-9x\",\"email\":\"$user@example.test\",\"server\":\"$url\"}"
  code=""
  for _ in $(seq 100); do
    code=$(grep -rhl "To: $user@example.test" "$work/server/outbox" 2>/dev/null | head -1 |
      xargs -r grep -ho 'verification code: [0-9]\{6\}' | grep -o '[0-9]\{6\}' | head -1) || true
    [ -n "$code" ] && break
    sleep 0.05
  done
  [ -n "$code" ] || { echo "no verification mail for $user" >&2; return 1; }
  call 2 "{\"cmd\":\"verify\",\"id\":2,\"user\":\"$user\",\"code\":\"$code\"}"
  sleep 0.3
  call 3 "{\"cmd\":\"signin\",\"id\":3,\"user\":\"$user\",\"password\":\"Footprint-9x\",\"server\":\"$url\"}"
  grep -q '"ok":true' <<<"$line" || { echo "sign-in failed: $line" >&2; return 1; }
  call 4 '{"cmd":"quit","id":4}'
  wait "$PEER_PID" 2>/dev/null || true
  echo "$home"
}

results=()
# row LABEL TITLE HOME_MAKER COMMAND...: runs the case $runs times, keeps the medians
row() {
  local label=$1 title=$2 maker=$3; shift 3
  local times=() mems=() privs=() i r home t m u
  for i in $(seq "$runs"); do
    if [ "$maker" = signed_in ]; then home=$(signed_in_home "fp$RANDOM$i"); else home=$(fresh_home); fi
    r=$(measure "$title" "$home" "$@") || { results+=("$label|failed|failed|failed"); return 0; }
    read -r t m u <<<"$r"
    times+=("$t"); mems+=("$m"); privs+=("$u")
    echo "  $label run $i: $t s, $m MiB PSS, $u MiB private" >&2
  done
  median() { printf '%s\n' "$@" | sort -g | sed -n "$(( ($# + 1) / 2 ))p"; }
  results+=("$label|$(median "${times[@]}")|$(median "${mems[@]}")|$(median "${privs[@]}")")
}

row "Velto, sign-in window" 'Sign In' fresh "$bin/velto"
row "Velto, signed in (main window)" '^Velto™ - (?!Sign In$)' signed_in "$bin/velto"
for b in "${beside[@]}"; do
  label=${b%%=*}
  read -r -a cmd <<<"${b#*=}"
  row "$label" '' fresh "${cmd[@]}"
done

printf '\n| %-34s | %14s | %12s | %12s |\n' "program, state" "window maps" "PSS" "private"
printf '|%s|%s|%s|%s|\n' "$(printf -- '-%.0s' {1..36})" "$(printf -- '-%.0s' {1..16})" \
  "$(printf -- '-%.0s' {1..14})" "$(printf -- '-%.0s' {1..14})"
for r in "${results[@]}"; do
  IFS='|' read -r l t m u <<<"$r"
  printf '| %-34s | %12s s | %8s MiB | %8s MiB |\n' "$l" "$t" "$m" "$u"
done
echo "(median of $runs runs each; PSS ${settle} s after the window maps; fresh HOME per run)"
