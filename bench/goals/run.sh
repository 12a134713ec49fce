#!/usr/bin/env bash
# The throughput goals of `xatm bench` over qvsd in one go: a TM process, two-phase and
# one-phase, against its printed bound; 8 processes on one shared server; 8 processes each on
# a server of its own. Every qvsd keeps its database under WORK (a real disk, not tmpfs, so
# the fdatasyncs are the disk's). ROUNDS rounds run the four one after the other, so that a
# machine whose load changes shows in every one of them; the load average is printed before
# each run, each round ends with its ratios, and the last line has their medians.
#
#   bench/goals/run.sh BUILD_DIR WORK [N [ROUNDS]]
set -euo pipefail
build=$1 work=$2 n=${3:-2000} rounds=${4:-1}
xatm=$build/tools/xatm/xatm qvsd=$build/platform/server/qvsd/qvsd
servers=8 password="bench-pass"

mkdir -p "$work"
work=$(cd "$work" && pwd)
pids=()
stop() { for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; wait 2>/dev/null || true; }
trap stop EXIT

{
  printf '[all]\nlogfile    = "%s/xa.log"\nproperties = "CS_IFILE=%s/interfaces"\n' "$work" "$work"
  for i in $(seq 1 $servers); do printf '\n[xa]\nlrm    = rm_%d\nserver = QVS%d\n' "$i" "$i"; done
} >"$work/xa_config"
: >"$work/interfaces"
for i in $(seq 1 $servers); do
  rm -f "$work/qvs$i.db"*
  "$qvsd" --db "$work/qvs$i.db" --name "QVS$i" --listen 127.0.0.1:0 --log "$work/qvsd$i.log" \
    --user "xatm:$password" >"$work/qvsd$i.out" &
  pids+=($!)
done
for i in $(seq 1 $servers); do
  until grep -q listening "$work/qvsd$i.out" 2>/dev/null; do sleep 0.05; done
  port=$(sed -n 's/^listening on .*:\([0-9]*\)$/\1/p' "$work/qvsd$i.out")
  echo "QVS$i tcp 127.0.0.1 $port" >>"$work/interfaces"
done
export XACONFIGFILE=$work/xa_config
open() { echo "-Nrm_$1 -Uxatm -P$password"; }
bench() { "$xatm" bench --db-dir "$work" --n "$n" "$@" | grep -v -E "xa_(open|close)|^bench: (1pc|2pc|ro), "; }

rate() { sed -n 's/.* \([0-9]*\) branches\/s, .*/\1/p' "$1" | head -1; }
of_bound() { sed -n 's/.* is \([0-9.]*\) of the bound/\1/p' "$1"; }
load() { echo "== load: $(uptime | sed 's/.*load average: //')"; }
: >"$work/rounds"
for round in $(seq 1 "$rounds"); do
  echo "==== round $round"
  load; echo "== one process, 2pc"
  bench --open "$(open 1)" --mode 2pc | tee "$work/2pc.out"
  load; echo "== one process, 1pc"
  bench --open "$(open 1)" --mode 1pc | tee "$work/1pc.out"
  load; echo "== 8 processes, one qvsd"
  bench --open "$(open 1)" --procs 8 | tee "$work/shared.out"
  load; echo "== 8 processes, 8 qvsd (each line one process)"
  own_pids=()
  for i in $(seq 1 $servers); do
    bench --open "$(open "$i")" --rmid "$i" >"$work/own$i.out" &
    own_pids+=($!)
  done
  wait "${own_pids[@]}"
  grep -h -E 'branches/s, |ratio' "$work"/own*.out
  own=0
  for i in $(seq 1 $servers); do own=$((own + $(rate "$work/own$i.out"))); done
  one=$(rate "$work/2pc.out")
  r2=$(of_bound "$work/2pc.out") r1=$(of_bound "$work/1pc.out")
  rs=$(awk -v a="$(rate "$work/shared.out")" -v b="$one" 'BEGIN { printf "%.2f", a / b }')
  ro=$(awk -v a="$own" -v b="$one" 'BEGIN { printf "%.2f", a / b }')
  echo "== round $round: 2pc $r2 of the bound, 1pc $r1;  8 on one qvsd" \
    "$(rate "$work/shared.out")/s = ${rs}x, 8 qvsd ${own}/s = ${ro}x one process"
  echo "$r2 $r1 $rs $ro" >>"$work/rounds"
done
# One round can meet a slow single process and flatter both of its ratios over one process:
# read the medians.
median() { sort -n | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
col() { awk -v c="$1" '{ print $c }' "$work/rounds" | median; }
echo "== medians of $rounds round(s): 2pc $(col 1) of the bound, 1pc $(col 2);" \
  "8 on one qvsd $(col 3)x, 8 qvsd $(col 4)x one process"
