#!/usr/bin/env bash
# The Windows ZIP, as an integrator unpacks it. From the top of the tree, after a Windows build
# (docs/windows.md), with WINEPREFIX naming the build's Wine prefix:
#   tests/package/check_zip.sh BUILD_DIR
# installs BUILD_DIR stripped into a temporary prefix, makes the ZIP and checks:
#   - the ZIP holds exactly the install tree, and everything an integrator needs is in it;
#   - no file in it names the source or build tree;
#   - every DLL its modules import ships beside them in bin/ or comes with Windows;
#   - two outside TMs build against the unpacked ZIP alone and run a branch under Wine: one
#     linked to the import libraries without auto-import, found through PATH, and one that
#     loads bin/zorxa.dll by its full path from another folder; the shipped xatm runs its demo.
set -euo pipefail
build=$(cd "${1:?usage: tests/package/check_zip.sh BUILD_DIR}" && pwd -P)
src=$(pwd -P)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
die() { echo "zip check: $*" >&2; exit 1; }
wine=$(sed -n 's/^ZOR_WINE:FILEPATH=//p' "$build/CMakeCache.txt")
[ -x "$wine" ] || die "no Wine in $build's cache"
cc=x86_64-w64-mingw32-gcc-posix
run_wine() { env WINEDEBUG=-all WINEDLLOVERRIDES=mscoree,mshtml= DISPLAY= "$@"; }

cmake --build "$build" -j"$(nproc)" >/dev/null
cmake --install "$build" --prefix "$work/prefix" --strip >/dev/null
(cd "$build" && cpack -G ZIP -B "$work/cpack" >"$work/cpack.log" 2>&1) ||
  { cat "$work/cpack.log"; die "cpack failed"; }
zip=$(ls "$work"/cpack/*.zip)
unzip -q "$zip" -d "$work/unpacked"
top=$work/unpacked/$(basename "$zip" .zip)
[ -d "$top" ] || die "$(basename "$zip") has no top folder of its own name"

list() { (cd "$1" && find . -mindepth 1 | sed 's|^\./||' | sort); }
diff -u <(list "$work/prefix") <(list "$top") || die "the ZIP is not the install tree"
for f in bin/zorxa.dll bin/zorclient.dll bin/libsqlite3-0.dll bin/xatm.exe lib/libzorxa.dll.a \
  lib/libzorclient.dll.a include/zorxa/zorxa.h include/zorxa/xa.h include/zorxa/export.h \
  include/zorcli/zorcli.h include/zorcli/embedded.h share/zorxa/xa_config share/zorxa/interfaces \
  share/doc/zorxa/README.md share/doc/zorxa/windows.md; do
  [ -f "$top/$f" ] || die "the ZIP lacks $f"
done
if grep -rlF -e "$src" -e "$build" "$top"; then die "the files above name the build tree"; fi

system_dlls=" kernel32.dll msvcrt.dll user32.dll ws2_32.dll bcrypt.dll advapi32.dll "
for m in "$top"/bin/*.dll "$top"/bin/*.exe; do
  for dll in $(x86_64-w64-mingw32-objdump -p "$m" | sed -n 's/^\s*DLL Name: //p'); do
    lower=${dll,,}
    [[ $system_dlls == *" $lower "* ]] && continue
    ls "$top/bin" | grep -qix "$dll" || die "$(basename "$m") needs $dll, which is not in bin/"
  done
done

mkdir "$work/tm"
for tm in linked_tm load_by_path; do
  extra=()
  [ "$tm" = linked_tm ] && extra=(-L"$top/lib" -lzorxa -lzorclient -Wl,--disable-auto-import)
  "$cc" -Wall -Wextra -Werror -I"$top/include" -o "$work/tm/$tm.exe" \
    "$src/tests/system/win/$tm.c" "${extra[@]}" || die "$tm does not build against the ZIP"
done
bin_dos=$(run_wine "$wine" winepath -w "$top/bin" 2>/dev/null | tr -d '\r')
WINEPATH=$bin_dos run_wine "$wine" "$work/tm/linked_tm.exe" "$work/linked.work" ||
  die "linked_tm failed against the unpacked ZIP"
run_wine "$wine" "$work/tm/load_by_path.exe" "$top/bin/zorxa.dll" "$work/by_path.work" ||
  die "load_by_path failed against the unpacked ZIP"
(cd "$work" && run_wine "$wine" "$top/bin/xatm.exe" demo >"$work/demo.out" 2>&1) ||
  { cat "$work/demo.out"; die "the shipped xatm demo failed"; }
echo "zip check: $(basename "$zip") is the install tree; its TMs and xatm run under Wine"
