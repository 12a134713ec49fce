#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need, when any is missing.
set -euo pipefail
need=(cmake g++ make libgtest-dev libgmock-dev googletest libbenchmark-dev libsqlite3-dev)
# libcrypto for the server's password hashes; pkg-config, dpkg-dev and file for the packaging
# check (pkg-config consumer, dpkg-shlibdeps).
need+=(libssl-dev pkg-config dpkg-dev file)
# clang and its sanitizer and fuzzer runtimes for the fuzz targets.
need+=(clang libclang-rt-14-dev)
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

# The Windows cross build's toolchain, Wine and libraries (built once into build/windows-deps).
"$(dirname "$0")/windows-deps.sh"
