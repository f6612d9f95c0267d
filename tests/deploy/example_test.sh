#!/usr/bin/env bash
# Builds the example module, examples/warmup, against an installed SDK with
# nothing but that SDK (and, for another CPU, the toolchain file), checks
# that the library is for that CPU and exports GetKul2Module alone, and
# rehearses it in an installed jeq-host of that CPU (under qemu-user for a
# foreign one) on its scenario: every expectation must hold.
#
#   tests/deploy/example_test.sh ARCH SDK_DIR HOST
#   e.g. tests/deploy/example_test.sh amd64 /usr/lib/x86_64-linux-gnu/cmake/QelPlatform /usr/bin/jeq-host
#        tests/deploy/example_test.sh arm64 /usr/lib/aarch64-linux-gnu/cmake/QelPlatform \
#          "$unpacked/usr/bin/jeq-host"
#
# ARCH is a Debian architecture (amd64, arm64, armhf), SDK_DIR the folder of
# the SDK's QelPlatformConfig.cmake, HOST the jeq-host to rehearse in. Works
# in a folder of its own, removed on every way out; installs nothing.
set -euo pipefail

if [ $# -ne 3 ]; then
  echo "usage: $0 ARCH SDK_DIR HOST (e.g. amd64 /usr/lib/x86_64-linux-gnu/cmake/QelPlatform /usr/bin/jeq-host)" >&2
  exit 2
fi
arch=$1
sdk_dir=$2
host=$3
source_dir=$(cd "$(dirname "$0")/../.." && pwd)
native_arch=$(dpkg --print-architecture)

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

fail() {
  echo "FAIL example on $arch: $*" >&2
  exit 1
}

[ -f "$sdk_dir/QelPlatformConfig.cmake" ] ||
  fail "no QelPlatformConfig.cmake in $sdk_dir; install the SDK (qel-platform-dev:$arch) or name its folder"
[ -x "$host" ] || fail "$host is not a program; install jeq-host or name it"
triplet=$(dpkg-architecture -a "$arch" -qDEB_HOST_MULTIARCH 2>/dev/null)
case "$arch" in
  amd64) elf=(-DELF_CLASS=64 -DELF_MACHINE=62 -DELF_FLAGS=0) ;;
  arm64) elf=(-DELF_CLASS=64 -DELF_MACHINE=183 -DELF_FLAGS=0) ;;
  armhf) elf=(-DELF_CLASS=32 -DELF_MACHINE=40 -DELF_FLAGS=83887104) ;;
  *) fail "no ELF machine known for $arch; add it here" ;;
esac
configure=(-G Ninja -DQelPlatform_DIR="$sdk_dir")
run=()
nm="nm"
if [ "$arch" != "$native_arch" ]; then
  cp "$source_dir/cmake/toolchains/$triplet.cmake" "$work/"
  configure+=(-DCMAKE_TOOLCHAIN_FILE="$work/$triplet.cmake")
  case "$arch" in
    arm64) run=(qemu-aarch64 -L /) ;;
    armhf) run=(qemu-arm -L /) ;;
  esac
  nm=$triplet-nm
fi

echo "== the example module for $arch against $sdk_dir"
cp -r "$source_dir/examples/warmup" "$work/warmup"
if ! (cmake -S "$work/warmup" -B "$work/build" "${configure[@]}" &&
  cmake --build "$work/build") >"$work/build.log" 2>&1; then
  tail -n 30 "$work/build.log" >&2
  fail "examples/warmup did not build against $sdk_dir"
fi
found=$(sed -n 's/^QelPlatform_DIR:[A-Z]*=//p' "$work/build/CMakeCache.txt")
[ "$found" = "$sdk_dir" ] || fail "the build found the SDK in '$found', not $sdk_dir"
library="$work/build/libwarmup.so"
cmake "${elf[@]}" -DNM="$nm" -DLIBRARY="$library" \
  -P "$source_dir/tests/deploy/module_library_check.cmake" ||
  fail "libwarmup.so is not a module library for $arch"

echo "== the example module in $host"
status=0
output=$(cd "$work" && env -u LD_LIBRARY_PATH "${run[@]}" "$host" --module "$library" \
  --name "WARMUP Module" --action-server JeqWarmupAction --summary-json "$work/summary.json" \
  "$work/warmup/warmup.scn" 2>&1) || status=$?
[ "$status" -eq 0 ] || fail "jeq-host exited $status on the example's scenario:
$output"
python3 - "$work/summary.json" <<'EOF' || fail "the summary does not show the scenario held:
$output"
import json, sys
s = json.load(open(sys.argv[1]))
held, failed = s["expectationsHeld"], s["expectationsFailed"]
starts = s["actionServers"].get("JeqWarmupAction", {}).get("starts", 0)
if failed != 0 or held == 0 or starts == 0 or s["stepsConfirmed"] != s["steps"]:
    sys.exit(f"{held} expectations held, {failed} failed, {starts} starts of JeqWarmupAction, "
             f"{s['stepsConfirmed']} of {s['steps']} steps confirmed")
EOF
echo "$output" | tail -n 1
