#!/usr/bin/env bash
# Installs the Debian packages that a task needs, if any is missing. Runs
# without questions; needs root (or sudo).
#
#   scripts/install-deps.sh [GROUP...]
#
# Groups: base (the default: the native build, the tests and the models),
# bench (the benchmark report's plots), cross (the aarch64 and armhf builds
# and the emulator that runs them).
set -euo pipefail

base_packages=(
  g++ clang libclang-rt-14-dev cmake ninja-build binutils dpkg-dev
  libboost-dev libboost-thread-dev libboost-system-dev libboost-program-options-dev
  libgtest-dev libgmock-dev libbenchmark-dev nlohmann-json3-dev
  clang-format clang-tidy valgrind python3 spin pkgconf
)
bench_packages=(python3-matplotlib)
# The cross compilers, the emulator, the package tools (dpkg-buildpackage
# and dpkg-buildflags in dpkg-dev, debhelper, crossbuild-essential for
# dpkg-buildpackage -a<arch>; reprepro, gnupg and debootstrap for the
# repository test, dch from devscripts for its upgrade; lintian; man-db for
# the man page check; gdb and debuginfod (with debuginfod-find, and bsdtar
# from libarchive-tools to read .deb files) for the debug symbols;
# hardening-check from devscripts and blhc for the hardening), and the
# target's own -dev packages (multiarch). diffoscope, if installed, explains
# a reproducibility failure.
cross_arches=(arm64 armhf)
cross_packages=(
  g++-aarch64-linux-gnu g++-arm-linux-gnueabihf qemu-user dpkg-dev
  lintian man-db gdb debuginfod libarchive-tools devscripts blhc
  debhelper crossbuild-essential-arm64 crossbuild-essential-armhf
  reprepro gnupg debootstrap
)
for arch in "${cross_arches[@]}"; do
  cross_packages+=(
    "libboost-dev:$arch" "libboost-thread-dev:$arch" "libboost-system-dev:$arch"
    "libboost-program-options-dev:$arch" "libgtest-dev:$arch" "libgmock-dev:$arch"
  )
done

groups=("$@")
if [ ${#groups[@]} -eq 0 ]; then
  groups=(base)
fi

wanted=()
cross=0
for group in "${groups[@]}"; do
  case "$group" in
    base) wanted+=("${base_packages[@]}") ;;
    bench) wanted+=("${base_packages[@]}" "${bench_packages[@]}") ;;
    cross)
      wanted+=("${base_packages[@]}" "${cross_packages[@]}")
      cross=1
      ;;
    *)
      echo "install-deps.sh: unknown group '$group'; use base, bench or cross" >&2
      exit 2
      ;;
  esac
done

missing=()
for p in "${wanted[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

sudo=""
if [ "$(id -u)" -ne 0 ]; then
  sudo="sudo"
fi
echo "Installing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
if [ "$cross" -eq 1 ]; then
  for arch in "${cross_arches[@]}"; do
    $sudo dpkg --add-architecture "$arch"
  done
fi
$sudo apt-get update -q
$sudo apt-get install -y -q --no-install-recommends "${missing[@]}"
