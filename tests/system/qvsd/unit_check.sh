#!/bin/sh
# The systemd unit of qvsd against what qvsd needs: the log folder of the documented sample
# configuration is one the unit lets the service write, its descriptor limit holds the default
# connection limit (two descriptors a connection), and systemd itself reads the unit without a
# complaint where systemd-analyze is there to ask.
# Usage: unit_check.sh UNIT QVSD QVSD_DOC
set -u
unit=$1 qvsd=$2 doc=$3
die() { echo "unit_check: $*" >&2; exit 1; }

log=$(sed -n 's/^log *= *\(\/var\/log\/.*\)$/\1/p' "$doc" | head -n 1)
[ -n "$log" ] || die "no log = /var/log/... in the sample configuration of $doc"
folder=${log#/var/log/}
folder=${folder%%/*}
grep -qx "LogsDirectory=$folder" "$unit" || die "$unit lets the service write no /var/log/$folder ($log)"

limit=$(sed -n 's/^LimitNOFILE=\([0-9]*\)$/\1/p' "$unit")
connections=$(grep '^| `--max-connections N`' "$doc" | sed -n 's/.*Default \([0-9]*\).*/\1/p')
[ -n "$connections" ] || die "no default of --max-connections in $doc"
[ -n "$limit" ] || die "$unit sets no LimitNOFILE"
[ "$limit" -ge $((2 * connections + 64)) ] ||
  die "LimitNOFILE=$limit is too low for $connections connections"

if command -v systemd-analyze >/dev/null; then
  work=$(mktemp -d)
  trap 'rm -rf "$work"' EXIT
  sed "s|/usr/bin/qvsd|$qvsd|" "$unit" >"$work/qvsd.service"
  complaints=$(systemd-analyze verify "$work/qvsd.service" 2>&1) || true
  [ -z "$complaints" ] || die "systemd-analyze: $complaints"
fi
echo "unit_check: $unit is sound"
