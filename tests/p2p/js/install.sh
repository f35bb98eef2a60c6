#!/usr/bin/env bash
# Installs the js-libp2p test peer's packages from the lockfile into <dir>/node_modules, once
# per lockfile: the test set-up calls it before the interop tests. The peer runs on the Node.js
# build the lockfile pins (an npm package per platform, node_modules/.bin/node), whatever
# Node.js runs npm here.
set -euo pipefail
src=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
mkdir -p "${1:?usage: install.sh <dir>}"
dir=$(cd "$1" && pwd)
for f in package.json package-lock.json peer.mjs; do cp "$src/$f" "$dir/$f"; done
stamp="$dir/node_modules/.velto-lock"
if [ -f "$stamp" ] && cmp -s "$stamp" "$src/package-lock.json"; then exit 0; fi
cd "$dir"
npm ci --no-audit --no-fund --loglevel=error
if ! node_modules/.bin/node --version >/dev/null; then
  echo "install.sh: the lockfile has no Node.js build for $(uname -s) $(uname -m)" >&2
  exit 1
fi
cp "$src/package-lock.json" "$stamp"
