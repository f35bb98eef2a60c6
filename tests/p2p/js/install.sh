#!/usr/bin/env bash
# Installs the js-libp2p test peer's packages from the lockfile into <dir>/node_modules, once
# per lockfile: the test set-up calls it before the interop tests.
set -euo pipefail
src=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
mkdir -p "${1:?usage: install.sh <dir>}"
dir=$(cd "$1" && pwd)
for f in package.json package-lock.json peer.mjs polyfill.mjs; do cp "$src/$f" "$dir/$f"; done
stamp="$dir/node_modules/.velto-lock"
if [ -f "$stamp" ] && cmp -s "$stamp" "$src/package-lock.json"; then exit 0; fi
cd "$dir"
npm ci --no-audit --no-fund --loglevel=error
cp "$src/package-lock.json" "$stamp"
