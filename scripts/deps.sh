#!/usr/bin/env bash
# Installs the Debian packages a task needs, when any is missing:
#   scripts/deps.sh demo    what the product's build needs: what scripts/demo.sh builds
#   scripts/deps.sh peers   that, and PostgreSQL's server and libpq's development files: what
#                           bench/peers needs
#   scripts/deps.sh tests   all of that, and the test frameworks, the packaging check's and the
#                           fuzz targets' tools, and the Windows cross build's toolchain, Wine
#                           and its prefix (scripts/windows-deps.sh): what scripts/test.sh
#                           needs. The default.
set -euo pipefail
what=${1:-tests}
case $what in
  demo | peers | tests) ;;
  *) echo "usage: scripts/deps.sh [demo|peers|tests]" >&2; exit 2 ;;
esac
# The product: the XA library, the client library, xatm and qvsd (libcrypto for the server's
# password hashes).
need=(cmake g++ make libsqlite3-dev libssl-dev)
# The benchmark peer, also for the suite's run of bench/peers.
[ "$what" = demo ] || need+=(postgresql libpq-dev)
if [ "$what" = tests ]; then
  need+=(libgtest-dev libgmock-dev googletest libbenchmark-dev)
  # pkg-config, dpkg-dev and file for the packaging check (pkg-config consumer,
  # dpkg-shlibdeps); clang and its sanitizer and fuzzer runtimes for the fuzz targets.
  need+=(pkg-config dpkg-dev file clang libclang-rt-14-dev)
fi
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

if [ "$what" = tests ]; then
  # The Windows cross build's toolchain, Wine and libraries (built once into build/windows-deps).
  "$(dirname "$0")/windows-deps.sh"
fi
