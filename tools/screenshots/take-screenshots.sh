#!/usr/bin/env bash
# Pictures of every window of the client, signed in as a sample user against a local vuruz.
#   tools/screenshots/take-screenshots.sh [OUT_DIR]
# BUILD_DIR (default build/release) holds bin/velto-screens; VURUZ defaults to its bin/vuruz,
# else build/release/bin/vuruz. Runs under the private desktop of scripts/desktop-env.sh.
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=$(cd "$here/../.." && pwd)
out=$(realpath -m "${1:-$root/build/screenshots}")
build=${BUILD_DIR:-$root/build/release}
screens=$build/bin/velto-screens
vuruz=${VURUZ:-$build/bin/vuruz}
[ -x "$vuruz" ] || vuruz=$root/build/release/bin/vuruz
for bin in "$screens" "$vuruz"; do
  [ -x "$bin" ] || { echo "take-screenshots: missing $bin (build it first)" >&2; exit 1; }
done

work=$(mktemp -d /tmp/velto-screens.XXXXXX)
vuruz_pid=
cleanup() {
  if [ -n "$vuruz_pid" ]; then kill "$vuruz_pid" 2>/dev/null || true; wait "$vuruz_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}

# shellcheck source=/dev/null
source "$root/scripts/desktop-env.sh"
# desktop-env's own trap stops its services; ours runs first, then hands over to it.
trap 'cleanup; velto_env_stop' EXIT

# The server: loopback, a free port, fast password hashing, its mail in an outbox directory.
mkdir -p "$work/vuruz"
"$vuruz" --listen 127.0.0.1 --port 0 --db "$work/vuruz/vuruz.db" --outbox "$work/vuruz/outbox" \
  --pwhash-opslimit 1 --pwhash-memlimit 8192 >"$work/vuruz.log" 2>&1 &
vuruz_pid=$!
port=
for _ in $(seq 100); do
  port=$(sed -n 's/.*listening on [0-9.]*:\([0-9]*\).*/\1/p' "$work/vuruz.log" | head -n1)
  [ -n "$port" ] && break
  kill -0 "$vuruz_pid" 2>/dev/null || break
  sleep 0.1
done
if [ -z "$port" ]; then
  echo "take-screenshots: vuruz did not start:" >&2
  cat "$work/vuruz.log" >&2
  exit 1
fi

# A home of its own: the client's store and remembered sign-in start empty.
mkdir -p "$work/home" "$out"
rm -f "$out"/*.png
HOME=$work/home Velto_ASSETS=$build/bin "$screens" --server "ws://127.0.0.1:$port/ws" \
  --outbox "$work/vuruz/outbox" --out "$out" 2>"$work/client.log" || status=$?
grep '^velto-screens:' "$work/client.log" || true
if [ "${status:-0}" != 0 ]; then
  echo "take-screenshots: velto-screens failed ($status); its log:" >&2
  tail -n 40 "$work/client.log" >&2
  exit 1
fi
echo "take-screenshots: $(ls "$out"/*.png 2>/dev/null | wc -l) pictures in $out"
