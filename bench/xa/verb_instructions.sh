#!/usr/bin/env bash
# Instructions per verb spent in libzorxa and the client library, counted by callgrind: unlike
# verb_bench's microseconds they do not depend on the machine's load. For each verb, one run
# of verb_bench collects only while the verb runs through the library, another only while its
# requests run on the engine session; the difference of the two, a call, is the library's.
#
#   bench/xa/verb_instructions.sh BUILD_DIR [MIN_TIME_S]
set -euo pipefail
bench=$1/bench/xa/verb_bench
min_time=${2:-0.5}
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
verbs=(start end prepare commit rollback)
for verb in "${verbs[@]}"; do
  for side in lib eng; do
    VERB_BENCH_COLLECT=$side:$verb valgrind --tool=callgrind --collect-atstart=no \
      --callgrind-out-file="$out/$side.$verb" "$bench" --benchmark_min_time="$min_time" \
      --benchmark_filter='^BM_LibraryCpuPerVerb$' \
      >"$out/$side.$verb.log" 2>&1 &
  done
done
wait
per_call() {
  local total calls
  total=$(sed -n 's/^summary: //p' "$out/$1.$2")
  calls=$(sed -n 's/^verb_bench: collected \([0-9]*\) calls$/\1/p' "$out/$1.$2.log")
  echo $((total / calls))
}
printf '%-9s %12s %12s %12s\n' verb library+engine engine library
for verb in "${verbs[@]}"; do
  lib=$(per_call lib "$verb") eng=$(per_call eng "$verb")
  printf '%-9s %12d %12d %12d\n' "$verb" "$lib" "$eng" $((lib - eng))
done
