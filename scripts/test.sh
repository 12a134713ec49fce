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

# The crash-and-fault harness: a few dozen seeded runs on the optimised build, the kept cases,
# and a few runs on the sanitized one (the seed is printed; TORTURE_SEED=S repeats them); then
# every fuzz target for a few seconds on the machine's clang, so that none stops building or
# running.
torture_seed=${TORTURE_SEED:-$RANDOM}
scripts/torture.sh --build build/test --runs "${TORTURE_RUNS:-36}" --jobs "$jobs" --seed "$torture_seed"
scripts/torture.sh --build build/test --cases tests/torture/cases
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  scripts/torture.sh --build build/asan --runs 8 --jobs "$jobs" --seed "$torture_seed"
if command -v clang++ >/dev/null; then
  FUZZ_BUILD_JOBS=$jobs scripts/fuzz.sh "${FUZZ_SECONDS:-5}"
else
  echo "fuzz targets skipped: no clang++"
fi
