#!/usr/bin/env bash
# The installed form of zorxa, as a user meets it. From the top of the tree, after a build:
#   tests/package/check.sh BUILD_DIR
# installs BUILD_DIR stripped (as the packages hold it) into a temporary prefix and checks:
#   - the product configures without GoogleTest and Google Benchmark;
#   - no installed file names the source or build tree; run paths are $ORIGIN-relative;
#   - the libraries are in the multiarch folder where the system has one (lib/<triplet>);
#   - an outside program (consumer.c) builds with find_package(zorxa 1.0) and with
#     pkg-config, and drives a branch through the installed libraries; a 2.0 is refused;
#   - the X/Open shim of examples/tm builds against the installed package, and a TM that
#     loads the switch through its function drives a branch;
#   - the installed xatm finds the installed library by itself; systemd takes qvsd.service;
#   - the .tar.gz and the .deb hold exactly the install tree; the .deb names its run-time
#     dependencies.
set -euo pipefail
build=$(cd "${1:?usage: tests/package/check.sh BUILD_DIR}" && pwd -P)
src=$(pwd -P)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix

die() { echo "package check: $*" >&2; exit 1; }

# The product alone needs neither test framework: each is made unfindable.
cmake -S . -B "$work/lean" --no-warn-unused-cli -DBUILD_TESTING=OFF -DZOR_BENCH=OFF \
  -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON -DCMAKE_DISABLE_FIND_PACKAGE_benchmark=ON >/dev/null ||
  die "the product does not configure without GoogleTest and Google Benchmark"
targets=$(cmake --build "$work/lean" --target help)
for t in zorxa zorclient xatm qvsd; do
  grep -qx "\.\.\. $t" <<<"$targets" || die "the lean configuration has no target $t"
done

# Up to date first (a no-op after a build), so that the install and cpack's own install,
# which builds first, see the same tree.
cmake --build "$build" -j"$(nproc)" >/dev/null
cmake --install "$build" --prefix "$prefix" --strip >/dev/null
libdir_rel=$(sed -n 's/^CMAKE_INSTALL_LIBDIR:PATH=//p' "$build/CMakeCache.txt")
multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH 2>/dev/null || true)
if [ -n "$multiarch" ] && [ "$libdir_rel" != "lib/$multiarch" ]; then
  die "the libraries install into $libdir_rel, not the multiarch folder lib/$multiarch"
fi
libdir=$prefix/$libdir_rel

# Nothing installed remembers where it was built.
if grep -rlF -e "$src" -e "$build" "$prefix"; then die "the files above name the build tree"; fi
for f in "$prefix"/bin/* "$libdir"/*.so.*.*; do
  readelf -d "$f" | sed -n 's/.*(R\(UN\)\?PATH).*\[\(.*\)\]/\2/p' | tr ':' '\n' | while read -r p; do
    case $p in '$ORIGIN'*) ;; *) die "$f has the run path $p" ;; esac
  done
done
for lib in zorxa zorclient; do
  soname=$(readelf -d "$libdir/lib$lib.so.1" | sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p')
  [ "$soname" = "lib$lib.so.1" ] || die "lib$lib.so.1 has the soname '$soname'"
done

# The outside consumer, once through the CMake package...
cmake -S tests/package -B "$work/cmake" -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
cmake --build "$work/cmake" >/dev/null
"$work/cmake/consumer"
if cmake -S tests/package -B "$work/cmake2" -DCMAKE_PREFIX_PATH="$prefix" -DZORXA_WANTED=2.0 \
  >/dev/null 2>&1; then
  die "find_package(zorxa 2.0) accepted version 1"
fi
# ...and once through pkg-config.
export PKG_CONFIG_PATH=$libdir/pkgconfig
pkg-config --atleast-version=1.0 zorxa || die "pkg-config: zorxa is not 1.0 or later"
pc_libdir=$(pkg-config --variable=libdir zorclient)
[ "$(cd "$pc_libdir" && pwd -P)" = "$(cd "$libdir" && pwd -P)" ] ||
  die "pkg-config's libdir $pc_libdir is not $libdir"
# shellcheck disable=SC2046
cc -Wall -Wextra -Werror -o "$work/consumer_pc" tests/package/consumer.c \
  -DZORXA_LIBRARY="\"$(pkg-config --variable=xa_library zorxa)\"" $(pkg-config --cflags zorxa) \
  $(pkg-config --libs zorclient) -Wl,-rpath,"$pc_libdir" -ldl
"$work/consumer_pc"

# The shim of docs/integration.md, as its recipe builds it, and a TM that loads the switch
# through the shim's function.
# shellcheck disable=SC2046
cc -Wall -Wextra -Werror -shared -fPIC -o "$work/libzorxa_shim.so" examples/tm/xopen_shim.c \
  $(pkg-config --cflags --libs zorxa) -Wl,-rpath,"$pc_libdir"
# shellcheck disable=SC2046
cc -Wall -Wextra -Werror -o "$work/shim_tm" examples/tm/shim_tm.c examples/tm/tm_kit.c \
  examples/tm/find_connection.c $(pkg-config --cflags --libs zorclient) -Wl,-rpath,"$pc_libdir" \
  -ldl -lpthread
QVS_PASSWORD=package-check TMPDIR=$work "$work/shim_tm" "$work/libzorxa_shim.so" zorxa_tux_switch \
  >"$work/shim.out" 2>&1 || { cat "$work/shim.out"; die "the TM through the installed shim failed"; }
unset PKG_CONFIG_PATH

# The installed xatm needs no hint to find the installed library.
env -u ZORXA_LIB -u LD_LIBRARY_PATH "$prefix/bin/xatm" demo >"$work/demo.out" 2>&1 ||
  { cat "$work/demo.out"; die "the installed xatm demo failed"; }

# The service unit as systemd reads it (where systemd is there to ask): any complaint fails.
if command -v systemd-analyze >/dev/null; then
  mkdir "$work/unit"
  sed "s|/usr/bin/qvsd|$prefix/bin/qvsd|" "$prefix/share/zorxa/qvsd.service" >"$work/unit/qvsd.service"
  complaints=$(systemd-analyze verify "$work/unit/qvsd.service" 2>&1) || true
  [ -z "$complaints" ] || die "qvsd.service: $complaints"
fi

# The packages: exactly the install tree.
(cd "$build" && cpack -G "TGZ;DEB" -B "$work/cpack" >"$work/cpack.log" 2>&1) ||
  { cat "$work/cpack.log"; die "cpack failed"; }
(cd "$prefix" && find . -mindepth 1 | sed 's|^\./||' | sort) >"$work/tree"
deb=$(ls "$work"/cpack/*.deb)
tgz=$(ls "$work"/cpack/*.tar.gz)
# Anything outside /usr stays in the list (as etc/...) and fails the comparison.
dpkg-deb -c "$deb" | awk '{print $6}' | sed 's|^\./usr/||; s|^\./||; s|/$||' | grep -v '^$' |
  sort >"$work/deb"
tar -tzf "$tgz" | cut -d/ -f2- | sed 's|/$||' | grep -v '^$' | sort -u >"$work/tgz"
diff -u "$work/tree" "$work/deb" || die "the .deb is not the install tree"
diff -u "$work/tree" "$work/tgz" || die "the .tar.gz is not the install tree"
if [ -n "$multiarch" ]; then
  grep -qx "lib/$multiarch/libzorxa.so.1" "$work/deb" ||
    die "the .deb has no /usr/lib/$multiarch/libzorxa.so.1"
fi
depends=$(dpkg-deb -f "$deb" Depends)
for d in libc6 libstdc++6 libsqlite3-0 libssl3; do
  [[ $depends == *"$d"* ]] || die "the .deb does not depend on $d: $depends"
done
echo "package check: install tree ($libdir_rel), CMake package, pkg-config, the shim, xatm, .tar.gz and .deb are sound"
