#!/usr/bin/env bash
# Installs what bench/peers needs beside the build's own packages, when any is missing:
# PostgreSQL's server (initdb, pg_ctl, postgres) and libpq's development files for pq_peer.
# scripts/deps.sh tests runs it too, so the suite's run of bench/peers meets its peer; the test
# skips, saying so, where they are missing.
set -euo pipefail
need=(postgresql libpq-dev)
missing=()
for p in "${need[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "installing: ${missing[*]}"
  sudo_cmd=""
  [ "$(id -u)" -eq 0 ] || sudo_cmd="sudo"
  $sudo_cmd apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo_cmd apt-get install -y -qq "${missing[@]}"
fi
