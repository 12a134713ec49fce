#!/usr/bin/env bash
# Configures from scratch, builds and runs the whole suite; then the same built with
# AddressSanitizer and UndefinedBehaviorSanitizer. Build trees: build/test and build/asan.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh
jobs=$(nproc)

run() {
  local dir=$1; shift
  rm -rf "$dir"
  cmake -S . -B "$dir" -DZOR_WERROR=ON "$@"
  cmake --build "$dir" -j"$jobs"
  ctest --test-dir "$dir" --output-on-failure -j"$jobs" --timeout 600
}

run build/test -DCMAKE_BUILD_TYPE=RelWithDebInfo

# Packaging: install build/test into a temporary prefix, build and run an outside consumer
# through the CMake package and through pkg-config, and check the .tar.gz and .deb contents.
tests/package/check.sh build/test

ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  run build/asan -DCMAKE_BUILD_TYPE=Debug -DZOR_SANITIZE=ON -DZOR_BENCH=OFF
