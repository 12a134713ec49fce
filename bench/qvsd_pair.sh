# Sourced by the benchmark scripts: start_qvsd_pair [EXTRA_PROPERTIES] starts two qvsd servers,
# QVS1 and QVS2, each with its database under $work and a user xatm with $password, writes the
# library's xa_config (LRMs rm_1 and rm_2, EXTRA_PROPERTIES appended to its properties), the
# interfaces file and the open strings $work/rm1.open and $work/rm2.open, and exports
# XACONFIGFILE. Uses $work, $qvsd and $password; adds the servers' pids to $pids.
start_qvsd_pair() {
  local extra=${1:-} i port
  (umask 077; printf 'user = xatm %s\n' "$password" >"$work/qvsd.conf")
  printf '[all]\nlogfile    = "%s/xa.log"\nproperties = "CS_IFILE=%s/interfaces"%s\n' \
    "$work" "$work" "$extra" >"$work/xa_config"
  : >"$work/interfaces"
  for i in 1 2; do
    printf '\n[xa]\nlrm    = rm_%d\nserver = QVS%d\n' "$i" "$i" >>"$work/xa_config"
    rm -f "$work/qvs$i.db"*
    "$qvsd" --db "$work/qvs$i.db" --name "QVS$i" --listen 127.0.0.1:0 --log "$work/qvsd$i.log" \
      --config "$work/qvsd.conf" >"$work/qvsd$i.out" 2>&1 &
    pids+=($!)
    (umask 077; echo "-Nrm_$i -Uxatm -P$password" >"$work/rm$i.open")
  done
  for i in 1 2; do
    for _ in $(seq 1 400); do grep -q listening "$work/qvsd$i.out" 2>/dev/null && break; sleep 0.05; done
    port=$(sed -n 's/^listening on .*:\([0-9]*\)$/\1/p' "$work/qvsd$i.out")
    [ -n "$port" ] || { cat "$work/qvsd$i.out"; exit 1; }
    echo "QVS$i tcp 127.0.0.1 $port" >>"$work/interfaces"
  done
  export XACONFIGFILE=$work/xa_config
}
