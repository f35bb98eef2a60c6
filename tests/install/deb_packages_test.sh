#!/usr/bin/env bash
# Builds the Debian packages with CPack and checks what each holds and depends on: the
# dependencies come from the shared libraries the programs link (dpkg-shlibdeps).
#   deb_packages_test.sh BUILD_DIR
set -euo pipefail
build=$1
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

(cd "$build" && cpack -G DEB -B "$out" >"$out/cpack.log" 2>&1) || { cat "$out/cpack.log"; fail "cpack"; }
velto_deb=$(ls "$out"/velto_*.deb 2>/dev/null | head -1)
vuruz_deb=$(ls "$out"/vuruz_*.deb 2>/dev/null | head -1)
[ -n "$velto_deb" ] && [ -n "$vuruz_deb" ] || { ls "$out"; fail "expected velto_*.deb and vuruz_*.deb"; }

# package | file it must hold | libraries its Depends must name
check() {
  local deb=$1 must_hold=$2 libs=$3
  local depends files
  depends=$(dpkg-deb --field "$deb" Depends)
  files=$(dpkg-deb --contents "$deb")
  for f in $must_hold; do grep -q " \./usr/$f\( \|$\)" <<<"$files" || grep -q "\.$f\( \|$\)" <<<"$files" || fail "$(basename "$deb") lacks $f"; done
  for l in $libs; do grep -q "$l" <<<"$depends" || fail "$(basename "$deb") Depends lacks $l: $depends"; done
  echo "$(basename "$deb"): Depends: $depends"
}
check "$velto_deb" "bin/velto share/doc/velto/copyright lib/velto/velto-media.so share/applications/chat.velto.desktop.desktop share/velto/assets/ui_master_spritesheet.png" \
  "libc6 libqt6widgets6 libsodium23 libsqlite3-0 libsecret-1-0 libpulse0 libgstreamer1.0-0 fonts-wine"
check "$vuruz_deb" "bin/vuruz share/doc/vuruz/copyright lib/systemd/system/vuruz.service /etc/vuruz/vuruz.conf" \
  "libc6 libsodium23 libsqlite3-0 libcurl4"
dpkg-deb --contents "$vuruz_deb" | grep -q 'usr/bin/velto$' && fail "vuruz holds the client"
dpkg-deb --contents "$velto_deb" | grep -q 'usr/bin/vuruz$' && fail "velto holds the server"
dpkg-deb --info "$vuruz_deb" conffiles | grep -qx /etc/vuruz/vuruz.conf || fail "config is not a conffile"
echo "packages: ok"
