#!/usr/bin/env bash
# Builds xatm and libzorxa.so (build/demo) and runs `xatm demo`: global transactions across
# two embedded QVS servers in a temporary work directory. Arguments go to `xatm demo`, for
# example: scripts/demo.sh --tm MTS --keep
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh
cmake -S . -B build/demo -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZOR_BENCH=OFF >/dev/null
cmake --build build/demo -j"$(nproc)" --target xatm zorxa >/dev/null
exec build/demo/tools/xatm/xatm demo --lib build/demo/xa/libzorxa.so "$@"
