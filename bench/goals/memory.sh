#!/usr/bin/env bash
# TM and qvsd memory over a long run: PROCS TM processes run N two-phase branches each on one
# qvsd; the server's resident size is printed once its first branches have run and at the
# end, the TM's by `xatm bench` itself.
#
#   bench/goals/memory.sh BUILD_DIR WORK [N [PROCS]]
set -euo pipefail
build=$1 work=$2 n=${3:-125000} procs=${4:-8}
xatm=$build/tools/xatm/xatm qvsd=$build/platform/server/qvsd/qvsd
password="bench-pass"

mkdir -p "$work"
work=$(cd "$work" && pwd)
rm -f "$work/qvs.db"*
"$qvsd" --db "$work/qvs.db" --name QVS1 --listen 127.0.0.1:0 --log "$work/qvsd.log" \
  --user "xatm:$password" >"$work/qvsd.out" &
server=$!
trap 'kill $server 2>/dev/null || true; wait 2>/dev/null || true' EXIT
until grep -q listening "$work/qvsd.out" 2>/dev/null; do sleep 0.05; done
port=$(sed -n 's/^listening on .*:\([0-9]*\)$/\1/p' "$work/qvsd.out")
echo "QVS1 tcp 127.0.0.1 $port" >"$work/interfaces"
printf '[all]\nlogfile    = "%s/xa.log"\nproperties = "CS_IFILE=%s/interfaces"\n\n[xa]\nlrm    = rm_1\nserver = QVS1\n' \
  "$work" "$work" >"$work/xa_config"
export XACONFIGFILE=$work/xa_config
rss() { sed -n 's/^VmRSS: *//p' "/proc/$server/status"; }

"$xatm" bench --db-dir "$work" --n "$n" --procs "$procs" --open "-Nrm_1 -Uxatm -P$password" \
  >"$work/bench.out" &
bench=$!
sleep 5
echo "qvsd resident after 5 s: $(rss)"
wait $bench
echo "qvsd resident at the end: $(rss)"
grep -E 'branches/s, |memory' "$work/bench.out"
