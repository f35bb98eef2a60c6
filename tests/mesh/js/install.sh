#!/usr/bin/env bash
# Installs the js-libp2p test peer's packages from the lockfile into <dir>/node_modules, once
# per lockfile: the test set-up calls it before the interop tests. The peer runs on the Node.js
# build the lockfile pins (one optional npm package per platform, of which npm installs this
# machine's), linked as <dir>/bin/node, whatever Node.js runs npm here.
set -euo pipefail
src=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
mkdir -p "${1:?usage: install.sh <dir>}"
dir=$(cd "$1" && pwd)
for f in package.json package-lock.json peer.mjs; do cp "$src/$f" "$dir/$f"; done
cd "$dir"
stamp=node_modules/.velto-lock
if ! { [ -f "$stamp" ] && cmp -s "$stamp" "$src/package-lock.json"; }; then
  npm ci --no-audit --no-fund --loglevel=error
  cp "$src/package-lock.json" "$stamp"
fi
# Not node_modules/.bin/node: some npm versions do not link a program of that name.
node=$(compgen -G 'node_modules/node-linux-*/bin/node' | head -n 1 || true)
if [ -z "$node" ] || ! "$node" --version >/dev/null; then
  echo "install.sh: the lockfile has no Node.js build for $(uname -s) $(uname -m)" >&2
  exit 1
fi
mkdir -p bin
ln -sfn "../$node" bin/node
