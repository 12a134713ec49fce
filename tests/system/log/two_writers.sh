#!/bin/sh
# Two TM processes append to one log file at once (the arguments: the emulator, if any, and
# log_writer); every line must land whole and none may be lost.
set -u
d=$(mktemp -d)
trap 'rm -rf "$d"' EXIT
lines=3000
"$@" write "$d/xa.log" A "$lines" B & a=$!
"$@" write "$d/xa.log" B "$lines" A & b=$!
wait "$a" || { echo "writer A failed"; exit 1; }
wait "$b" || { echo "writer B failed"; exit 1; }
"$@" check "$d/xa.log" "$lines" A B
