#!/bin/sh
# Several Tuxedo-style server processes, one thread of control each, against one qvsd:
#   tux_processes.sh QVSD TUX_PROCESS LIBRARY [PROCESSES [BRANCHES]]
# Starts qvsd on a free loopback port with a fresh database in a scratch folder, writes the
# interfaces file and the xa_config that the processes share (their LRM tux_lrm), runs
# PROCESSES (default 3) copies of tux_process at once and stops qvsd. The TM's login is "tm"
# with the password in $QVS_PASSWORD. Exit status 0 when every process succeeded.
set -eu
qvsd=$1 tux=$2 lib=$3 procs=${4:-3} branches=${5:-20}
: "${QVS_PASSWORD:?set QVS_PASSWORD to the password of the TM's login}"
dir=$(mktemp -d)
pid=
cleanup() {
  [ -n "$pid" ] && kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null
  rm -rf "$dir"
}
trap cleanup EXIT

# The login goes through a configuration file readable by its owner only, not the command line.
umask 077
printf 'user = tm %s\n' "$QVS_PASSWORD" >"$dir/qvsd.conf"
"$qvsd" --db "$dir/qvs.db" --name EXTUX --config "$dir/qvsd.conf" --log "$dir/qvsd.log" \
  >"$dir/qvsd.out" &
pid=$!
tries=0
until grep -q '^listening on ' "$dir/qvsd.out" 2>/dev/null; do
  tries=$((tries + 1))
  if [ $tries -gt 100 ] || ! kill -0 "$pid" 2>/dev/null; then
    echo "qvsd did not start:" >&2
    cat "$dir/qvsd.log" >&2
    exit 1
  fi
  sleep 0.1
done
address=$(sed -n 's/^listening on \(.*\):\([0-9]*\)$/\1 \2/p' "$dir/qvsd.out")
printf 'EXTUX tcp %s\n' "$address" >"$dir/interfaces"
cat >"$dir/xa_config" <<CONFIG
[all]
logfile = "$dir/xa.log"
properties = "CS_IFILE=$dir/interfaces"

[xa]
lrm = tux_lrm
server = EXTUX
CONFIG
export XACONFIGFILE=$dir/xa_config

pids=
i=0
while [ $i -lt "$procs" ]; do
  "$tux" "$lib" "proc$i" "$branches" &
  pids="$pids $!"
  i=$((i + 1))
done
failed=0
for p in $pids; do wait "$p" || failed=1; done
if [ $failed -ne 0 ]; then
  echo "a process failed; the library's log:" >&2
  cat "$dir/xa.log" >&2
  exit 1
fi
echo "$procs processes, one thread of control each, $branches branches each: all committed"
