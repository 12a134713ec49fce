#!/usr/bin/env bash
# Builds the libFuzzer targets of fuzz/ with clang (address and undefined-behaviour sanitizers,
# coverage over the libraries they link) and runs each for a bounded time.
#
#   scripts/fuzz.sh [seconds-per-target]      default 60; FUZZ_JOBS=n runs n workers each
#
# FUZZ_TARGETS="a b" runs only those; FUZZ_BUILD_JOBS=n builds with n jobs (default: all cores).
# libFuzzer's progress goes to build/fuzz/logs/<target>.log; each target prints one line,
# with its executed inputs, coverage and corpus size from its final statistics. A target that
# fails prints the end of its log.
#
# Build tree: build/fuzz. Corpora grow in build/fuzz/corpus/<target>, seeded from
# fuzz/corpus/<target>; a crash leaves its input in build/fuzz/artifacts/ and fails the script.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
jobs=${FUZZ_JOBS:-1}
dir=build/fuzz
flags="-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer -g"
# The client library is a shared object linked with --no-undefined: every module takes the
# sanitizer runtimes as shared libraries, found through an rpath.
rtdir=$(dirname "$(clang -print-file-name=libclang_rt.asan-x86_64.so)")
ldflags="-fsanitize=address,undefined -shared-libsan -Wl,-rpath,$rtdir"

CC=clang CXX=clang++ cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZOR_FUZZ=ON \
  -DZOR_BENCH=OFF -DCMAKE_C_FLAGS="$flags" -DCMAKE_CXX_FLAGS="$flags" \
  -DCMAKE_EXE_LINKER_FLAGS="$ldflags" -DCMAKE_SHARED_LINKER_FLAGS="$ldflags" >/dev/null
targets=${FUZZ_TARGETS:-fuzz_open_string fuzz_xa_config fuzz_wire_server fuzz_wire_client fuzz_tcp_client}
# shellcheck disable=SC2086
cmake --build "$dir" -j"${FUZZ_BUILD_JOBS:-$(nproc)}" --target $targets

mkdir -p "$dir/artifacts" "$dir/logs"
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
failed=0
for target in $targets; do
  corpus="$dir/corpus/$target"
  log="$dir/logs/$target.log"
  mkdir -p "$corpus"
  seeds=()
  [ -d "fuzz/corpus/$target" ] && seeds=("fuzz/corpus/$target")
  parallel=()
  [ "$jobs" -gt 1 ] && parallel=(-jobs="$jobs" -workers="$jobs")
  status=0
  LD_PRELOAD="$rtdir/libclang_rt.asan-x86_64.so" "$dir/fuzz/$target" -max_total_time="$seconds" "${parallel[@]}" \
    -artifact_prefix="$dir/artifacts/$target-" -print_final_stats=1 "$corpus" "${seeds[@]}" \
    >"$log" 2>&1 || status=$?
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n1)
  cov=$(grep -o 'cov: [0-9]*' "$log" | tail -n1 | cut -d' ' -f2)
  inputs=$(find "$corpus" -type f | wc -l)
  if [ "$status" -eq 0 ]; then
    echo "$target: ${seconds}s, ${runs:-?} inputs run, coverage ${cov:-?}, corpus $inputs ($log)"
  else
    echo "$target: FAILED with status $status after ${runs:-?} inputs ($log); its end:"
    tail -n 40 "$log"
    failed=1
  fi
done
exit $failed
