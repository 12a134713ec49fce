#!/usr/bin/env bash
# Configures from scratch, builds and runs the whole suite; then the same built with
# AddressSanitizer and UndefinedBehaviorSanitizer; then the threaded tests built with
# ThreadSanitizer; then the crash-and-fault harness and the fuzz targets; last the Windows
# DLLs cross-built and their suite run under Wine. Build trees: build/test, build/asan,
# build/tsan, build/fuzz and build/windows.
# Every stage begins with a banner and ends with its time; the run ends with the list of the
# stages' times, or with the stage that failed.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)

run_started=$(date +%s)
stage_name=""
stage_started=0
stage_times=()
seconds_since() { echo $(( $(date +%s) - $1 )); }
stage_done() {
  [ -n "$stage_name" ] || return 0
  local t
  t=$(seconds_since "$stage_started")
  stage_times+=("$(printf '%6d s  %s' "$t" "$stage_name")")
  printf '==== %s: done in %d s\n' "$stage_name" "$t"
  stage_name=""
}
stage() {
  stage_done
  stage_name=$1
  stage_started=$(date +%s)
  printf '\n==== %s (at %d s)\n' "$stage_name" "$(seconds_since "$run_started")"
}
wine_started=0
on_exit() {
  local status=$?
  if [ "$wine_started" -eq 1 ]; then /usr/lib/wine/wineserver -k 2>/dev/null || true; fi
  if [ $status -ne 0 ] && [ -n "$stage_name" ]; then
    printf '\n==== FAILED: %s, after %d s in it (status %d)\n' "$stage_name" \
      "$(seconds_since "$stage_started")" "$status"
  fi
}
trap on_exit EXIT

stage "dependencies (scripts/deps.sh tests)"
scripts/deps.sh tests

run() {
  local dir=$1; shift
  rm -rf "$dir"
  cmake -S . -B "$dir" -DZOR_WERROR=ON "$@"
  cmake --build "$dir" -j"$jobs"
  ctest --test-dir "$dir" --output-on-failure -j"$jobs" --timeout 600
}

stage "build/test: configure, build, the whole suite"
run build/test -DCMAKE_BUILD_TYPE=RelWithDebInfo

# Packaging: install build/test into a temporary prefix, build and run an outside consumer
# through the CMake package and through pkg-config, and check the .tar.gz and .deb contents.
stage "package check (tests/package/check.sh)"
tests/package/check.sh build/test

stage "build/asan: the whole suite under AddressSanitizer and UndefinedBehaviorSanitizer"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  run build/asan -DCMAKE_BUILD_TYPE=Debug -DZOR_SANITIZE=ON -DZOR_BENCH=OFF

# ThreadSanitizer over the tests whose cases run several threads (label "threaded"; the
# target threaded_tests builds only those). The two tests that let a thread end while it
# holds a mutex run apart, with the suppression file that says why. The harness's programs are
# built there too, for its threaded runs below.
stage "build/tsan: the threaded tests under ThreadSanitizer"
tsan_abandoned='^(OsTest\.ThreadEndingWhileHoldingHandsAbandonedToNextWaiter|GuardTest\.GuardAbandonedByEndedThreadIsNotedAndUsed)$'
rm -rf build/tsan
cmake -S . -B build/tsan -DZOR_WERROR=ON -DCMAKE_BUILD_TYPE=Debug -DZOR_SANITIZE_THREAD=ON \
  -DZOR_BENCH=OFF
cmake --build build/tsan -j"$jobs" --target threaded_tests torture qvsd zorxa
TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
  ctest --test-dir build/tsan -L threaded -E "$tsan_abandoned" --output-on-failure -j"$jobs" \
  --timeout 600
TSAN_OPTIONS=halt_on_error=1:suppressions="$PWD/tests/tsan/abandoned.supp" \
  ctest --test-dir build/tsan -L threaded -R "$tsan_abandoned" --output-on-failure \
  --no-tests=error --timeout 600

# The crash-and-fault harness: a few dozen seeded runs on the optimised build, a few with
# threaded TMs, the kept cases, and a few runs on the sanitized ones, threaded TMs under
# ThreadSanitizer among them (the seed is printed;
# TORTURE_SEED=S repeats them); then every fuzz target for a few seconds on the machine's
# clang, so that none stops building or running.
stage "torture: the crash-and-fault harness"
torture_seed=${TORTURE_SEED:-$RANDOM}
scripts/torture.sh --build build/test --runs "${TORTURE_RUNS:-36}" --jobs "$jobs" --seed "$torture_seed"
scripts/torture.sh --build build/test --threaded --runs "${TORTURE_THREADED_RUNS:-10}" \
  --jobs "$jobs" --seed "$torture_seed"
scripts/torture.sh --build build/test --cases tests/torture/cases
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  scripts/torture.sh --build build/asan --runs 8 --jobs "$jobs" --seed "$torture_seed"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  scripts/torture.sh --build build/asan --threaded --runs 4 --jobs "$jobs" --seed "$torture_seed"
TSAN_OPTIONS=halt_on_error=1 \
  scripts/torture.sh --build build/tsan --threaded --runs 4 --jobs "$jobs" --seed "$torture_seed"
stage "fuzz: every target briefly (logs in build/fuzz/logs)"
if command -v clang++ >/dev/null; then
  FUZZ_BUILD_JOBS=$jobs scripts/fuzz.sh "${FUZZ_SECONDS:-5}"
else
  echo "fuzz targets skipped: no clang++"
fi

# ---- Windows: zorxa.dll and the client DLL cross-built with mingw-w64 from the same source,
# every unit and integration test run under Wine (docs/windows.md). Libraries and the Wine
# prefix come from build/windows-deps (scripts/windows-deps.sh); one wineserver serves the run.
stage "build/windows: the DLLs cross-built, their suite under Wine"
win_deps=$PWD/build/windows-deps
export WINEPREFIX=$win_deps/wineprefix WINEDEBUG=-all
# A server left from an earlier run may have lost its service processes: start afresh.
/usr/lib/wine/wineserver -k 2>/dev/null || true
/usr/lib/wine/wineserver -w
/usr/lib/wine/wineserver -p
# One program first, alone: the first ones on a fresh server start Wine's own services, and
# several at once (the build's test discoveries) can stall there.
DISPLAY= /usr/lib/wine/wine64 hostname > /dev/null
wine_started=1
# Optimised as the Linux run, without debug information: a quarter less compile time.
run build/windows -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_CXX_FLAGS_RELEASE="-O2 -DNDEBUG" -DCMAKE_C_FLAGS_RELEASE="-O2 -DNDEBUG" \
  -DZOR_BENCH=OFF -DZOR_WINDOWS_PREFIX="$win_deps/prefix" -DCMAKE_PREFIX_PATH="$win_deps/prefix" \
  -DSQLite3_INCLUDE_DIR="$win_deps/prefix/include" \
  -DSQLite3_LIBRARY="$win_deps/prefix/lib/libsqlite3.dll.a" -DZOR_WINEPREFIX="$WINEPREFIX" \
  -DZOR_LINUX_QVSD="$PWD/build/test/platform/server/qvsd/qvsd"
# The ZIP as an integrator unpacks it: its file list, and TMs built against it run under Wine.
stage "windows ZIP check (tests/package/check_zip.sh)"
tests/package/check_zip.sh build/windows
stage_done
printf '\n==== all stages passed in %d s\n' "$(seconds_since "$run_started")"
printf '%s\n' "${stage_times[@]}"
