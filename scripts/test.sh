#!/usr/bin/env bash
# Runs the whole test suite: a formatting check, the default build, then
# under ASan+UBSan+LSan, then under ThreadSanitizer, then a bounded fuzzing
# run; then the aarch64 and armhf builds with their suites under qemu-user;
# then the Debian packages of the three architectures: checked, built twice
# to compare, and installed side by side with apt-get and purged. Stops at
# the first failure.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh cross

jobs=$(nproc)

if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  echo "== clang-format"
  git ls-files -z '*.cpp' '*.h' | xargs -0 clang-format --dry-run --Werror
fi

# Configures, builds and tests one preset.
suite() {
  echo "== $1: configure and build"
  cmake --preset "$1" >/dev/null
  cmake --build --preset "$1" -j "$jobs"
  echo "== $1: test${2:+ $2}"
  ctest --preset "$1" -j "$jobs" --timeout 600
}

for preset in default asan tsan; do
  suite "$preset"
done

if [ -f fuzz/CMakeLists.txt ]; then
  echo "== fuzz: configure, build and a bounded run"
  cmake --preset fuzz >/dev/null
  cmake --build --preset fuzz --target jeq_client_fuzzer jeq_entry_fuzzer -j "$jobs"
  ctest --preset fuzz --timeout 600
fi

for preset in aarch64 armhf; do
  suite "$preset" "under qemu-user"
done

native_arch=$(dpkg --print-architecture)
echo "== packages: build and check (lintian, contents, dbgsym, hardening)"
tests/deploy/package_test.sh build/default:"$native_arch" build/aarch64:arm64 build/armhf:armhf
echo "== packages: reproducible (two builds in two folders)"
tests/deploy/reproducible_test.sh
# Writes into /usr, so it comes last; it purges what it installed on every
# way out.
echo "== packages: installed side by side, used and purged"
tests/deploy/install_test.sh build/default:"$native_arch" build/aarch64:arm64 build/armhf:armhf
