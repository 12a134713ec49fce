#!/bin/sh
# wine_run.sh WINE PROGRAM [ARGUMENT...]: runs a Windows program under Wine, in the environment
# the caller set. Started many times at once on a loaded machine, Wine now and then fails to
# start a program: it ends at once, with a status that is not zero, having written nothing at
# all. Such a start is tried again, three tries in all. A program that wrote anything keeps its
# output and its status, whatever they are (its output is passed on once it has ended).
wine=$1
shift
d=$(mktemp -d) || exit 125
trap 'rm -rf "$d"' EXIT
tries=1
while :; do
  "$wine" "$@" >"$d/out" 2>"$d/err"
  status=$?
  if [ "$status" -ne 0 ] && [ ! -s "$d/out" ] && [ ! -s "$d/err" ] && [ "$tries" -lt 3 ]; then
    tries=$((tries + 1))
    continue
  fi
  cat "$d/out"
  cat "$d/err" >&2
  exit "$status"
done
