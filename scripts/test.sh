#!/usr/bin/env bash
# Runs the whole test suite: a formatting check and the guides' lists
# (scripts/check_guides.sh), the default build, then under ASan+UBSan+LSan,
# then under ThreadSanitizer, then a bounded fuzzing run; then the aarch64
# and armhf builds with their suites under qemu-user; then the Debian
# source package and the binary packages of the three architectures, built
# with dpkg-buildpackage (debian/): checked, built twice to compare, served
# as a signed apt repository to a Debian 12 chroot, and installed side by
# side with apt-get and purged. Stops at the first failure.
set -euo pipefail
# shellcheck source=scripts/lib.sh
source "$(dirname "$0")/lib.sh"
cd "$jeq_root"

jeq_install_deps cross

if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  echo "== clang-format"
  git ls-files -z '*.cpp' '*.h' | xargs -0 clang-format --dry-run --Werror
  echo "== guides: folders, CTest prefixes, test-support users"
  scripts/check_guides.sh
fi

# Configures, builds and tests one preset.
suite() {
  echo "== $1: configure and build"
  jeq_build "$1"
  echo "== $1: test${2:+ $2}"
  ctest --preset "$1" -j "$(nproc)" --timeout 600
}

for preset in default asan tsan; do
  suite "$preset"
done

echo "== fuzz: configure, build and a bounded run"
jeq_build fuzz jeq_client_fuzzer jeq_entry_fuzzer jeq_options_fuzzer jeq_scenario_fuzzer \
  jeq_frame_fuzzer jeq_elf_fuzzer
# Each fuzzer runs on one CPU for a bounded time: side by side, they take the
# time of the longest.
ctest --preset fuzz -j "$(nproc)" --timeout 600

for preset in aarch64 armhf; do
  suite "$preset" "under qemu-user"
done

native_arch=$(dpkg --print-architecture)
packages=(build/debian/"$native_arch":"$native_arch" build/debian/arm64:arm64 build/debian/armhf:armhf)
echo "== packages: the source package and the binary packages of three architectures (dpkg-buildpackage)"
tests/deploy/debian_build.sh build/debian "$native_arch" arm64 armhf
echo "== packages: check (lintian, contents, debug symbols, hardening)"
tests/deploy/package_test.sh "${packages[@]}"
echo "== packages: reproducible (two builds in two folders)"
tests/deploy/reproducible_test.sh
echo "== packages: a signed repository, installed from and upgraded in a Debian 12 chroot"
tests/deploy/repository_test.sh "${packages[@]}"
# Writes into /usr, so it comes last; it purges what it installed on every
# way out.
echo "== packages: installed side by side, used and purged"
tests/deploy/install_test.sh "${packages[@]}"
