#!/usr/bin/env bash
# Installs the packages and builds the release preset (programs in build/release/bin).
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
bash scripts/install-deps.sh
cmake --preset release >/dev/null
cmake --build --preset release
