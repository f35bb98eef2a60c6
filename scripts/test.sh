#!/usr/bin/env bash
# Builds everything and runs every test inside a private headless desktop (X, D-Bus, keyring,
# notifications, PulseAudio with a null sink), so tests never touch the user's own session.
# Each stage starts with a line "== <stage>" (tools/fresh-debian-check.sh times them).
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
echo "== apt"
bash scripts/install-deps.sh
echo "== build"
bash scripts/build.sh
echo "== tests"
export VELTO_FORCE_ENV=1
# shellcheck source=desktop-env.sh
source scripts/desktop-env.sh
ctest --preset release "$@"

# The server's and the client core's threaded tests once more under ThreadSanitizer, and under
# AddressSanitizer with UndefinedBehaviorSanitizer: a data race or a memory fault fails the run.
echo "== tsan"
bash scripts/configure.sh tsan
cmake --build --preset tsan
ctest --preset tsan
echo "== asan"
bash scripts/configure.sh debug
cmake --build --preset asan-subset
ctest --preset asan-subset

# The parsers once more under libFuzzer with ASan and UBSan (clang), ten seconds each.
echo "== fuzz"
bash scripts/configure.sh fuzz
cmake --build --preset fuzz
ctest --preset fuzz
