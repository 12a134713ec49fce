#!/usr/bin/env bash
# Configures from scratch, builds and runs the whole suite; then the same built with
# AddressSanitizer and UndefinedBehaviorSanitizer; then the threaded tests built with
# ThreadSanitizer. Build trees: build/test, build/asan and build/tsan.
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

# ThreadSanitizer over the tests whose cases run several threads (label "threaded"; the
# target threaded_tests builds only those). The two tests that let a thread end while it
# holds a mutex run apart, with the suppression file that says why.
tsan_abandoned='^(OsTest\.ThreadEndingWhileHoldingHandsAbandonedToNextWaiter|GuardTest\.GuardAbandonedByEndedThreadIsNotedAndUsed)$'
rm -rf build/tsan
cmake -S . -B build/tsan -DZOR_WERROR=ON -DCMAKE_BUILD_TYPE=Debug -DZOR_SANITIZE_THREAD=ON \
  -DZOR_BENCH=OFF
cmake --build build/tsan -j"$jobs" --target threaded_tests
TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
  ctest --test-dir build/tsan -L threaded -E "$tsan_abandoned" --output-on-failure -j"$jobs" \
  --timeout 600
TSAN_OPTIONS=halt_on_error=1:suppressions="$PWD/tests/tsan/abandoned.supp" \
  ctest --test-dir build/tsan -L threaded -R "$tsan_abandoned" --output-on-failure \
  --no-tests=error --timeout 600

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
