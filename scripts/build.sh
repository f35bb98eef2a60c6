#!/usr/bin/env bash
# Installs the packages and builds the release preset (programs in build/release/bin).
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
bash scripts/install-deps.sh
bash scripts/configure.sh release
cmake --build --preset release
