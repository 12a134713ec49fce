#!/usr/bin/env bash
# Builds the product (libzorxa.so, the client library, xatm and qvsd) in build/demo and runs
# `xatm demo`: global transactions across two embedded QVS servers in a temporary work
# directory. Arguments go to `xatm demo`, for example: scripts/demo.sh --tm MTS --keep
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh demo
build=build/demo
echo "configuring $build"
# The product alone: neither the tests nor the benchmarks, so no test framework is needed.
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILD_TESTING=OFF -DZOR_BENCH=OFF \
  >"$build.configure.log" 2>&1 || { cat "$build.configure.log"; exit 1; }
rm -f "$build.configure.log"
echo "building xatm, libzorxa.so, qvsd in $build"
cmake --build "$build" -j"$(nproc)" --target xatm zorxa qvsd
# The path a TM is given is the soname's, never the development link libzorxa.so.
lib=$PWD/$build/xa/$(readlink "$build/xa/libzorxa.so")
status=0
"$build/tools/xatm/xatm" demo --lib "$lib" "$@" || status=$?
echo
echo "the library a transaction manager is given: $lib (docs/integration.md)"
echo "qvsd, the server over TCP: $PWD/$build/platform/server/qvsd/qvsd (docs/qvsd.md)"
exit $status
