#!/usr/bin/env bash
# Runs the crash-and-fault harness (tests/torture): seeded runs of a TM against two qvsd
# processes with faults, each followed by recovery and a check; prints the summed tally.
#
#   scripts/torture.sh [--runs N] [--seed S] [--jobs J] [--build DIR] [--out DIR]
#                      [--transfers T] [--keep] [--kinds K1,K2] [--verbs V1,V2]
#                      [--threaded]
#   scripts/torture.sh --cases FILE [--build DIR] [--out DIR]
#
# --kinds and --verbs narrow the faults (tests/torture/README.md); --cases runs each line
# "SEED KINDS VERBS TEXT" of FILE once (tests/torture/cases: the runs that caught a fault).
# --threaded runs threaded TMs (8 threads on TXS under server kills, or 2 on TUX).
#
# Defaults: 40 runs from seed $RANDOM (printed), 2 workers, build tree build/dev (configured
# and built when it has no torture program), folders under DIR/torture (kept for failed
# runs; --keep keeps every one). Worker j takes the seeds S+j*k .. S+(j+1)*k-1. Exits 1 when a
# run failed; `scripts/torture.sh --runs 1 --seed X --jobs 1` repeats run X.
set -euo pipefail
cd "$(dirname "$0")/.."
runs=40 seed=$RANDOM jobs=2 build=build/dev out="" transfers=20 keep=0 kinds="" verbs="" cases=""
threaded=0
while [ $# -gt 0 ]; do
  case $1 in
    --runs) runs=$2; shift 2 ;;
    --seed) seed=$2; shift 2 ;;
    --jobs) jobs=$2; shift 2 ;;
    --build) build=$2; shift 2 ;;
    --out) out=$2; shift 2 ;;
    --transfers) transfers=$2; shift 2 ;;
    --keep) keep=1; shift ;;
    --kinds) kinds=$2; shift 2 ;;
    --verbs) verbs=$2; shift 2 ;;
    --cases) cases=$2; shift 2 ;;
    --threaded) threaded=1; shift ;;
    *) echo "torture.sh: unknown argument $1" >&2; exit 2 ;;
  esac
done
[ -n "$out" ] || out=$build/torture
bin=$build/tests/torture/torture
lib=$build/xa/libzorxa.so
if [ ! -x "$bin" ] || [ ! -f "$lib" ]; then
  cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  cmake --build "$build" -j"${ZOR_JOBS:-$(nproc)}" --target torture
fi
lib=$(realpath "$lib")
if [ -n "$cases" ]; then
  mkdir -p "$out"
  rm -f "$out"/tally.*
  status=0
  while read -r s k v text; do
    case $s in ''|'#'*) continue ;; esac
    echo "case $s ($k, $v): $text"
    "$bin" runs --out "$out" --lib "$lib" --runs 1 --seed "$s" --kinds "$k" --verbs "$v" \
      --transfers "$transfers" > "$out/case.$s.log" 2>&1 ||
      { status=1; cat "$out/case.$s.log"; }
  done < "$cases"
  [ $status -eq 0 ] && echo "every case passed"
  exit $status
fi
[ "$jobs" -le "$runs" ] || jobs=$runs
mode=""
[ $threaded -eq 0 ] || mode=" threaded"
echo "torture: $runs$mode runs from seed $seed, $jobs workers, folders in $out"
mkdir -p "$out"
rm -f "$out"/tally.*
per=$(( (runs + jobs - 1) / jobs ))
pids=()
for ((j = 0; j < jobs; j++)); do
  first=$((seed + j * per))
  n=$per
  left=$((runs - j * per))
  [ "$n" -le "$left" ] || n=$left
  [ "$n" -gt 0 ] || break
  "$bin" runs --out "$out" --lib "$lib" --runs "$n" --seed "$first" \
    --transfers "$transfers" --keep "$keep" --kinds "$kinds" --verbs "$verbs" \
    --threaded "$threaded" > "$out/worker.$j.log" 2>&1 &
  pids+=($!)
done
status=0
for p in "${pids[@]}"; do wait "$p" || status=1; done
# Failed runs, with their seeds, faults, problems and last XA calls.
awk '/^FAILED/{on=1} /^(run|runs) /{on=0} on' "$out"/worker.*.log
echo "== tally"
cat "$out"/tally.* | awk '{v=$NF; $NF=""; sub(/ $/, ""); s[$0]+=v; if (!($0 in o)) {o[$0]=++n; k[n]=$0}}
  END {for (i = 1; i <= n; i++) print k[i], s[k[i]]}'
exit $status
