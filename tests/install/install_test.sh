#!/usr/bin/env bash
# Installs the build into a throw-away prefix, validates the desktop entry and the AppStream
# metainfo, and starts the installed client and server from there.
#   install_test.sh BUILD_DIR
set -euo pipefail
build=$1
root=$(mktemp -d)
server_pid=""
cleanup() {
  if [ -n "$server_pid" ]; then kill "$server_pid" 2>/dev/null || true; wait "$server_pid" 2>/dev/null || true; fi
  rm -rf "$root"
}
trap cleanup EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

prefix=$root/prefix
cmake --install "$build" --prefix "$prefix" >"$root/install.log" || { cat "$root/install.log"; fail "cmake --install"; }

app_id=chat.velto.desktop
for f in bin/velto bin/vuruz lib/velto/velto-media.so \
         share/velto/assets/ui_master_spritesheet.png share/velto/assets/velto_logo.png \
         share/velto/assets/sounds/Login.wav share/velto/assets/fonts/Tahoma.ttf \
         share/applications/$app_id.desktop share/metainfo/$app_id.metainfo.xml \
         share/icons/hicolor/16x16/apps/$app_id.png share/icons/hicolor/512x512/apps/$app_id.png \
         lib/systemd/system/vuruz.service etc/vuruz/vuruz.conf; do
  [ -e "$prefix/$f" ] || fail "missing $f"
done
[ -x "$prefix/bin/velto" ] && [ -x "$prefix/bin/vuruz" ] || fail "programs not executable"

desktop-file-validate "$prefix/share/applications/$app_id.desktop" || fail "desktop entry"
appstreamcli validate --no-net "$prefix/share/metainfo/$app_id.metainfo.xml" || fail "metainfo"
# The unit starts the program and reads the config this install laid out.
grep -qx "ExecStart=$prefix/bin/vuruz --config $prefix/etc/vuruz/vuruz.conf" \
  "$prefix/lib/systemd/system/vuruz.service" || fail "unit ExecStart: $(grep ExecStart "$prefix/lib/systemd/system/vuruz.service")"
if command -v systemd-analyze >/dev/null; then
  systemd-analyze verify "$prefix/lib/systemd/system/vuruz.service" || fail "systemd-analyze verify"
fi

# The installed server, with the sample config, on a free loopback port.
mkdir -p "$root/data"
"$prefix/bin/vuruz" --config "$prefix/etc/vuruz/vuruz.conf" --listen 127.0.0.1 --port 0 \
  --db "$root/data/vuruz.db" --outbox "$root/data/outbox" 2>"$root/vuruz.log" &
server_pid=$!
port=""
for _ in $(seq 100); do
  port=$(sed -n 's/.*listening on 127\.0\.0\.1:\([0-9]*\) .*/\1/p' "$root/vuruz.log" | head -1)
  [ -n "$port" ] && break
  kill -0 "$server_pid" 2>/dev/null || { cat "$root/vuruz.log"; fail "vuruz exited"; }
  sleep 0.05
done
[ -n "$port" ] || { cat "$root/vuruz.log"; fail "vuruz never listened"; }
exec 3<>"/dev/tcp/127.0.0.1/$port"
printf 'GET /ws HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n' >&3
read -r -t 5 status <&3 || fail "no answer to the WebSocket upgrade"
exec 3<&-
case $status in "HTTP/1.1 101"*) ;; *) fail "upgrade answered: $status" ;; esac

# The installed client, run from elsewhere so only the installed assets can be found.
mkdir -p "$root/home"
out=$(cd / && HOME=$root/home QT_QPA_PLATFORM=offscreen VELTO_STARTUP_PROBE=1 \
  timeout 30 "$prefix/bin/velto" 2>"$root/velto.log") || { cat "$root/velto.log"; fail "velto exited with an error"; }
grep -q '^event-loop-running ' <<<"$out" || { cat "$root/velto.log"; fail "velto did not reach its event loop"; }
asset=$(sed -n 's/^asset-dir //p' <<<"$out")
[ "$(realpath "$asset")" = "$(realpath "$prefix/share/velto/assets/ui_master_spritesheet.png")" ] ||
  fail "client read its assets from '$asset'"
module=$(sed -n 's/^media-module //p' <<<"$out")
[ -n "$module" ] && [ "$(realpath "$module")" = "$(realpath "$prefix/lib/velto/velto-media.so")" ] ||
  fail "client would load its media module from '$module'"
! ldd -r "$module" 2>&1 | grep -q "undefined symbol\|not found" || fail "media module does not resolve"
! grep -q "Failed to load spritesheet" "$root/velto.log" || fail "sprite sheet not loaded"
echo "installed layout, desktop entry, metainfo, server, client and media module: ok"
