#!/usr/bin/env bash
# Configures one CMake preset; with ccache installed every compile goes through it, so a second
# build of the same tree (or another preset or clone of it) takes what the first one made.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
launcher=()
if command -v ccache >/dev/null; then
  # Paths relative to the clone, so another clone hits the same entries; the precompiled Asio
  # header is cached only when ccache may ignore its defines and time macros.
  run="env;CCACHE_BASEDIR=$PWD;CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime;ccache"
  launcher=("-DCMAKE_C_COMPILER_LAUNCHER=$run" "-DCMAKE_CXX_COMPILER_LAUNCHER=$run")
fi
cmake --preset "$1" "${launcher[@]}" >/dev/null
