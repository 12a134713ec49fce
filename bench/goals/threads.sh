#!/usr/bin/env bash
# `xatm bench --threads N` (one TM process of N TXS threads of control) against `--procs N`
# (N TM processes) on the same qvsd servers, in interleaved rounds: N = 8 and 16, one and two
# resource managers (two qvsd, each with its database under WORK). Each round runs every case
# both ways, the one that goes first changing from round to round; the end has, case by
# case, the medians and ranges of threads/processes taken round by round.
#
#   bench/goals/threads.sh BUILD_DIR WORK [N [ROUNDS]]
#
# N is the transactions of each thread or process; 400 and 5 by default.
set -euo pipefail
. "$(dirname "$0")/../qvsd_pair.sh"
build=$1 work=$2 n=${3:-400} rounds=${4:-5}
xatm=$build/tools/xatm/xatm qvsd=$build/platform/server/qvsd/qvsd

mkdir -p "$work"
work=$(cd "$work" && pwd)
password=$(od -An -tx1 -N12 /dev/urandom | tr -d ' \n')
pids=()
stop() { for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; wait 2>/dev/null || true; }
trap stop EXIT

# 16 threads on two resource managers hold 32 connections of one client context.
start_qvsd_pair ", CS_MAX_CONNECT=64"

rate() {  # rms, then how: --threads N or --procs N
  local opens=(--open-file "$work/rm1.open")
  [ "$1" -eq 1 ] || opens+=(--open-file "$work/rm2.open")
  local out
  out=$("$xatm" bench --tm TXS "${opens[@]}" --rms "$1" "$2" "$3" --n "$n" --db-dir "$work") ||
    { echo "$out" >&2; return 1; }
  echo "$out" | sed -n 's/.* \([0-9]*\) branches\/s, .*/\1/p' | head -1
}

: >"$work/figures"  # lines: round case threads procs
for round in $(seq 1 "$rounds"); do
  echo "==== round $round (load $(uptime | sed 's/.*load average: //'))"
  for count in 8 16; do
    for rms in 1 2; do
      if [ $((round % 2)) -eq 1 ]; then
        t=$(rate "$rms" --threads "$count") p=$(rate "$rms" --procs "$count")
      else
        p=$(rate "$rms" --procs "$count") t=$(rate "$rms" --threads "$count")
      fi
      echo "  $count x $rms rm: threads $t, processes $p branches/s"
      echo "$round $count-x-$rms-rm $t $p" >>"$work/figures"
    done
  done
done

echo "==== $rounds round(s) of $n transactions each; branches/s, median (range)"
printf '%-12s %-22s %-22s %s\n' case threads processes threads/processes
for c in 8-x-1-rm 8-x-2-rm 16-x-1-rm 16-x-2-rm; do
  awk -v c="$c" '
    function med(a, k,   i, j, t) {
      for (i = 2; i <= k; i++) for (j = i; j > 1 && a[j - 1] > a[j]; j--) { t = a[j]; a[j] = a[j - 1]; a[j - 1] = t }
      return (k % 2) ? a[(k + 1) / 2] : (a[k / 2] + a[k / 2 + 1]) / 2
    }
    function lo(a, k,   i, m) { m = a[1]; for (i = 2; i <= k; i++) if (a[i] < m) m = a[i]; return m }
    function hi(a, k,   i, m) { m = a[1]; for (i = 2; i <= k; i++) if (a[i] > m) m = a[i]; return m }
    $2 == c && $4 > 0 { k++; t[k] = $3; p[k] = $4; q[k] = $3 / $4 }
    END {
      if (k == 0) { printf "%-12s no figures\n", c; exit }
      printf "%-12s %-22s %-22s %.2f (%.2f-%.2f)\n", c,
        sprintf("%.0f (%.0f-%.0f)", med(t, k), lo(t, k), hi(t, k)),
        sprintf("%.0f (%.0f-%.0f)", med(p, k), lo(p, k), hi(p, k)), med(q, k), lo(q, k), hi(q, k)
    }' "$work/figures"
done
