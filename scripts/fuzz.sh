#!/usr/bin/env bash
# Builds the libFuzzer targets of fuzz/ with clang (address and undefined-behaviour sanitizers,
# coverage over the libraries they link) and runs each for a bounded time.
#
#   scripts/fuzz.sh [seconds-per-target]      default 60; FUZZ_JOBS=n runs n workers each
#
# FUZZ_TARGETS="a b" runs only those; FUZZ_BUILD_JOBS=n builds with n jobs (default: all cores).
# Each target ends with its libFuzzer statistics, stat::number_of_executed_units among them.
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

mkdir -p "$dir/artifacts"
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
for target in $targets; do
  corpus="$dir/corpus/$target"
  mkdir -p "$corpus"
  seeds=()
  [ -d "fuzz/corpus/$target" ] && seeds=("fuzz/corpus/$target")
  echo "== $target: ${seconds}s"
  parallel=()
  [ "$jobs" -gt 1 ] && parallel=(-jobs="$jobs" -workers="$jobs")
  LD_PRELOAD="$rtdir/libclang_rt.asan-x86_64.so" "$dir/fuzz/$target" -max_total_time="$seconds" "${parallel[@]}" \
    -artifact_prefix="$dir/artifacts/$target-" -print_final_stats=1 "$corpus" "${seeds[@]}"
done
