#!/bin/sh
# The Windows client library against a Linux qvsd over loopback: starts qvsd (the first
# argument) on a free port of 127.0.0.1, then runs the example application (the remaining
# arguments: the emulator and the program) through the tcp transport; both records must come
# back and qvsd must log the session.
set -u
qvsd=$1
shift
d=$(mktemp -d)
trap 'kill "$pid" 2>/dev/null; wait "$pid" 2>/dev/null; rm -rf "$d"' EXIT
mkfifo "$d/out"
"$qvsd" --db "$d/qvs.db" --name QVSW --listen 127.0.0.1:0 --user demo:loopback-only \
  --log "$d/qvsd.log" > "$d/out" &
pid=$!
read -r line < "$d/out" || { echo "qvsd did not start"; exit 1; }
port=${line##*:}
case $port in '' | *[!0-9]*) echo "no port in: $line"; exit 1 ;; esac
printf 'QVSW tcp 127.0.0.1 %s\n' "$port" > "$d/interfaces"
out=$(QVS_PASSWORD=loopback-only "$@" -i "$d/interfaces" -S QVSW 2>&1)
rc=$?
echo "$out"
[ "$rc" -eq 0 ] || { echo "example failed with $rc"; exit 1; }
echo "$out" | grep -q 'connected to QVSW as demo' || exit 1
echo "$out" | grep -q 'recorded cursor demo_cursor (open) mapped to statement demo_stmt for demo_lrm' || exit 1
echo "$out" | grep -q 'recorded statement demo_stmt' || exit 1
grep -q 'demo' "$d/qvsd.log" || { echo "qvsd logged no session:"; cat "$d/qvsd.log"; exit 1; }
