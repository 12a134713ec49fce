#!/usr/bin/env bash
# `xatm bench` over qvsd side by side with PostgreSQL's two-phase commit (pq_peer over libpq),
# on the same disk, in the same run: two qvsd servers and two PostgreSQL clusters of our own,
# every one of them with its data under WORK, TCP on 127.0.0.1, every commit synced
# (PostgreSQL with fsync and synchronous_commit on, prepared transactions enabled). Each
# round runs every case once on both sides, the side that goes first changing from round to
# round; each figure is printed as it comes, and the end has, case by case, the medians and
# ranges of both sides' transactions a second and of ours/PostgreSQL taken round by round.
#
#   [REPLY_POLL=US] bench/peers/run.sh BUILD_DIR WORK [N [ROUNDS]]
#
# With REPLY_POLL set (microseconds, 1 to 2000), every round also runs ours with the client
# library's reply polling on (`xatm bench --reply-poll US`), beside the defaults, and the end
# adds polled/PostgreSQL and polled/default.
#
# N is the transactions of one client in the one-client cases (a quarter of it for each of
# 8 clients, a sixteenth for each of 32); 1000 and 5 by default. Needs PostgreSQL's server
# and libpq (scripts/deps.sh peers); exits with 77 and says why when either is missing. As
# root, the clusters run as the user postgres, which must be able to reach WORK.
set -euo pipefail
. "$(dirname "$0")/../qvsd_pair.sh"
build=$1 work=$2 n=${3:-1000} rounds=${4:-5} poll=${REPLY_POLL:-0}
case $poll in '' | *[!0-9]*) echo "peers: REPLY_POLL wants microseconds, not '$poll'" >&2; exit 2 ;; esac
xatm=$build/tools/xatm/xatm qvsd=$build/platform/server/qvsd/qvsd peer=$build/bench/peers/pq_peer

skip() { echo "peers: skipped: $*"; exit 77; }
pgbin=${PG_BIN:-$(ls -d /usr/lib/postgresql/*/bin 2>/dev/null | sort -V | tail -1 || true)}
[ -n "$pgbin" ] && [ -x "$pgbin/initdb" ] || skip "no PostgreSQL server (scripts/deps.sh peers installs it)"
[ -x "$peer" ] || skip "$peer was not built (libpq's development files were missing at configure)"
as_pg=()
if [ "$(id -u)" -eq 0 ]; then
  id postgres >/dev/null 2>&1 || skip "running as root and there is no user postgres to run PostgreSQL as"
  as_pg=(runuser -u postgres --)
fi

mkdir -p "$work"
work=$(cd "$work" && pwd)
secret() { od -An -tx1 -N12 /dev/urandom | tr -d ' \n'; }
password=$(secret)
pids=() clusters=()
stop() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for d in "${clusters[@]}"; do "${as_pg[@]}" "$pgbin/pg_ctl" -D "$d" -m fast -w stop >/dev/null 2>&1 || true; done
  wait 2>/dev/null || true
}
trap stop EXIT

# ---- two PostgreSQL clusters, ports found by trying
(umask 077; printf '%s\n' "$password" >"$work/pg.pw"; : >"$work/pgpass")
[ ${#as_pg[@]} -eq 0 ] || chown postgres "$work/pg.pw"
pg_ports=()
for i in 1 2; do
  d=$work/pg$i
  rm -rf "$d"
  mkdir -m 700 "$d"
  [ ${#as_pg[@]} -eq 0 ] || chown postgres "$d"
  "${as_pg[@]}" test -w "$d" || skip "the user postgres cannot reach $d: give WORK's folders search permission"
  "${as_pg[@]}" "$pgbin/initdb" -D "$d" -U postgres --auth=scram-sha-256 --pwfile="$work/pg.pw" \
    >"$work/initdb$i.log" 2>&1 || { cat "$work/initdb$i.log"; exit 1; }
  started=0
  for try in $(seq 1 20); do
    port=$((20000 + (RANDOM % 20000)))
    "${as_pg[@]}" tee -a "$d/postgresql.conf" >/dev/null <<EOF
listen_addresses = '127.0.0.1'
port = $port
unix_socket_directories = ''
fsync = on
synchronous_commit = on
max_prepared_transactions = 100
max_connections = 100
EOF
    if "${as_pg[@]}" "$pgbin/pg_ctl" -D "$d" -l "$d/server.log" -w -t 60 start >/dev/null 2>&1; then
      started=1
      break
    fi
  done
  [ $started -eq 1 ] || { cat "$d/server.log"; exit 1; }
  clusters+=("$d")
  pg_ports+=("$port")
  echo "127.0.0.1:$port:*:postgres:$password" >>"$work/pgpass"
done
rm -f "$work/pg.pw"
export PGPASSFILE=$work/pgpass
pg_info() { echo "host=127.0.0.1 port=${pg_ports[$1]} dbname=postgres user=postgres"; }

# ---- two qvsd servers and the library's configuration
start_qvsd_pair

# ---- the cases: name, clients, resource managers, ours' mode, PostgreSQL's modes (the first
# is the one the ratio is taken against; a second is also shown against ours)
cases=(
  "2pc-1:1:1:2pc:2pc 2pc-pipelined"
  "1pc-1:1:1:1pc:1pc"
  "2pc-1-two-rms:1:2:2pc:2pc"
  "2pc-8:8:1:2pc:2pc"
  "2pc-32:32:1:2pc:2pc"
)
per_client() { case $1 in 1) echo "$n" ;; 8) echo $(((n + 3) / 4)) ;; *) echo $(((n + 15) / 16)) ;; esac; }
load() { uptime | sed 's/.*load average: //'; }

run_ours() {  # clients rms mode count [reply-poll] -> transactions/s
  local opens=(--open-file "$work/rm1.open")
  [ "$2" -eq 1 ] || opens+=(--open-file "$work/rm2.open")
  local out
  out=$("$xatm" bench "${opens[@]}" --rms "$2" --mode "$3" --procs "$1" --n "$4" --db-dir "$work" \
    --reply-poll "${5:-0}") ||
    { echo "$out" >&2; return 1; }
  echo "$out" | sed -n 's/.* \([0-9]*\) branches\/s, .*/\1/p' | head -1 | awk -v r="$2" '{ printf "%.0f", $1 / r }'
}
run_pg() {  # clients rms mode count -> transactions/s
  local infos=(--conninfo "$(pg_info 0)")
  [ "$2" -eq 1 ] || infos+=(--conninfo "$(pg_info 1)")
  local out
  out=$("$peer" "${infos[@]}" --mode "$3" --clients "$1" --n "$4") || { echo "$out" >&2; return 1; }
  echo "$out" | sed -n 's/.* \([0-9]*\) transactions\/s$/\1/p'
}

: >"$work/figures"  # lines: round case side rate
for round in $(seq 1 "$rounds"); do
  echo "==== round $round (load $(load))"
  for c in "${cases[@]}"; do
    IFS=: read -r name clients rms ours_mode pg_modes <<<"$c"
    count=$(per_client "$clients")
    sides=(ours pg)
    [ "$poll" -eq 0 ] || sides=(ours ours-poll pg)
    # The side that goes first changes from round to round.
    for _ in $(seq 2 "$round"); do sides=("${sides[@]:1}" "${sides[0]}"); done
    for side in "${sides[@]}"; do
      if [ "$side" = ours ]; then
        rate=$(run_ours "$clients" "$rms" "$ours_mode" "$count")
        echo "  $name: ours $rate transactions/s"
        echo "$round $name ours $rate" >>"$work/figures"
      elif [ "$side" = ours-poll ]; then
        rate=$(run_ours "$clients" "$rms" "$ours_mode" "$count" "$poll")
        echo "  $name: ours, replies polled for up to $poll us, $rate transactions/s"
        echo "$round $name ours-poll $rate" >>"$work/figures"
      else
        for m in $pg_modes; do
          rate=$(run_pg "$clients" "$rms" "$m" "$count")
          echo "  $name: PostgreSQL $m $rate transactions/s"
          echo "$round $name pg-$m $rate" >>"$work/figures"
        done
      fi
    done
  done
done

# ---- medians and ranges
# compare CASE SIDE OTHER LABEL: SIDE's and OTHER's medians (ranges) and SIDE/OTHER round by
# round, on one line.
compare() {
  awk -v c="$1" -v a="$2" -v b="$3" -v label="$4" '
    function med(x, k,   i, j, t) {
      for (i = 2; i <= k; i++) for (j = i; j > 1 && x[j - 1] > x[j]; j--) { t = x[j]; x[j] = x[j - 1]; x[j - 1] = t }
      return (k % 2) ? x[(k + 1) / 2] : (x[k / 2] + x[k / 2 + 1]) / 2
    }
    $2 == c && $3 == a { one[$1] = $4 }
    $2 == c && $3 == b { two[$1] = $4 }
    END {
      k = 0
      for (r in one) if (r in two && two[r] > 0) { k++; o[k] = one[r]; p[k] = two[r]; q[k] = one[r] / two[r] }
      if (k == 0) { printf "%-20s no figures\n", label; exit }
      ol = o[1]; oh = o[1]; pl = p[1]; ph = p[1]; ql = q[1]; qh = q[1]
      for (i = 2; i <= k; i++) {
        if (o[i] < ol) ol = o[i]; if (o[i] > oh) oh = o[i]
        if (p[i] < pl) pl = p[i]; if (p[i] > ph) ph = p[i]
        if (q[i] < ql) ql = q[i]; if (q[i] > qh) qh = q[i]
      }
      printf "%-20s %-22s %-26s %.2f (%.2f-%.2f)\n", label, sprintf("%.0f (%.0f-%.0f)", med(o, k), ol, oh),
        sprintf("%.0f (%.0f-%.0f)", med(p, k), pl, ph), med(q, k), ql, qh
    }' "$work/figures"
}
echo "==== $rounds round(s), $n transactions a client at one client; transactions/s, median (range)"
printf "%-20s %-22s %-26s %s\n" case ours PostgreSQL ours/PostgreSQL
for c in "${cases[@]}"; do
  IFS=: read -r name _ _ _ pg_modes <<<"$c"
  for m in $pg_modes; do
    label=$name
    [ "$m" != 2pc-pipelined ] || label="$name (pipelined)"
    compare "$name" ours "pg-$m" "$label"
  done
done
[ "$poll" -ne 0 ] || exit 0
echo "==== the same with replies polled for up to $poll us"
printf "%-20s %-22s %-26s %s\n" case polled PostgreSQL polled/PostgreSQL
for c in "${cases[@]}"; do
  IFS=: read -r name _ _ _ pg_modes <<<"$c"
  for m in $pg_modes; do
    label="$name polled"
    [ "$m" != 2pc-pipelined ] || label="$name polled (pipelined)"
    compare "$name" ours-poll "pg-$m" "$label"
  done
done
printf "%-20s %-22s %-26s %s\n" case polled default polled/default
for c in "${cases[@]}"; do
  IFS=: read -r name _ <<<"$c"
  compare "$name" ours-poll ours "$name polled"
done
