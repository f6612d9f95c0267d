#!/usr/bin/env bash
# Installs the packages for real, as an integrator does, and removes them:
# with apt-get install ./…deb the whole set of the native build plus the
# SDK and runtime libraries of each foreign build, side by side (apt must
# propose no removal); runs jeq-host from PATH on an installed scenario;
# cross-builds the module folder for each foreign build against its
# installed SDK with nothing but the toolchain file, checks the library is
# for that CPU, that a native build refuses that SDK at find_package with
# the reason, and runs it in that build's jeq-host under qemu-user on the
# installed runtime libraries; builds and rehearses the example module
# (example_test.sh) on each architecture the same way; then purges every
# package and checks that no file of the packages is left.
#
#   tests/deploy/install_test.sh NATIVE_DIR:ARCH [FOREIGN_DIR:ARCH...]
#   e.g. tests/deploy/install_test.sh build/debian/amd64:amd64 build/debian/arm64:arm64
#
# The packages are those debian_build.sh left in each folder. This writes
# into /usr (as root, or through sudo): run it last, when no other build or
# test runs; it purges what it installed on every way out.
set -euo pipefail
# shellcheck source=tests/deploy/lib.sh
source "$(dirname "$0")/lib.sh"

if [ $# -eq 0 ]; then
  echo "usage: $0 NATIVE_DIR:ARCH [FOREIGN_DIR:ARCH...]" >&2
  exit 2
fi
source_dir=$(cd "$(dirname "$0")/../.." && pwd)
native_arch=$(dpkg --print-architecture)
# dpkg's lock may be held by another apt run for a while.
apt=(env DEBIAN_FRONTEND=noninteractive apt-get -q -o DPkg::Lock::Timeout=600)
if [ "$(id -u)" -ne 0 ]; then
  apt=(sudo "${apt[@]}")
fi

work=$(mktemp -d)
installed_any=0
to_install=()
qualified=()

# Purges whichever of the packages is installed, or has configuration left.
purge() {
  local present=()
  local name
  for name in "${qualified[@]}"; do
    if dpkg-query -W -f='${db:Status-Abbrev}' "$name" 2>/dev/null | grep -q '^[ir]'; then
      present+=("$name")
    fi
  done
  if [ ${#present[@]} -gt 0 ]; then
    "${apt[@]}" purge -y "${present[@]}" >"$work/purge.log" 2>&1 ||
      { cat "$work/purge.log" >&2; return 1; }
  fi
}
cleanup() {
  local status=$?
  trap - EXIT INT TERM
  if [ "$installed_any" -eq 1 ]; then
    purge || { echo "FAIL the packages could not be purged; remove them by hand: ${qualified[*]}" >&2; status=1; }
  fi
  rm -rf "$work"
  exit "$status"
}
jeq_on_exit cleanup

# The qemu-user program (after "qemu-") for a Debian architecture.
elf_emulator() {
  case "$1" in
    arm64) echo aarch64 ;;
    armhf) echo arm ;;
  esac
}

# The .deb of package $2 in package folder $1 for architecture $3.
deb_of() {
  local deb
  deb=$(find "$1" -maxdepth 1 -name "$2_*_$3.deb" 2>/dev/null | sort | head -n 1)
  [ -n "$deb" ] || fail "no $1/$2_*_$3.deb; run tests/deploy/debian_build.sh first"
  echo "$(cd "$(dirname "$deb")" && pwd)/$(basename "$deb")"
}

native=$1
shift
native_build=${native%%:*}
[ "${native#*:}" = "$native_arch" ] ||
  fail "the first build must be the native one ($native_arch), not ${native#*:}"
for package in jeq-host jeq-ta-configure libqel-platform1 qel-platform-dev; do
  to_install+=("$(deb_of "$native_build" "$package" "$native_arch")")
  qualified+=("$package:$native_arch")
done
foreign=()
for pair in "$@"; do
  foreign+=("$pair")
  for package in libqel-platform1 qel-platform-dev; do
    to_install+=("$(deb_of "${pair%%:*}" "$package" "${pair#*:}")")
    qualified+=("$package:${pair#*:}")
  done
done

for name in "${qualified[@]}"; do
  if dpkg-query -W -f='${db:Status-Abbrev}' "$name" 2>/dev/null | grep -q '^[ir]'; then
    echo "$0: $name is installed already; purge it first (apt-get purge $name)" >&2
    exit 2
  fi
done

# Every path the packages hold, and which of them the system had before.
for deb in "${to_install[@]}"; do
  dpkg-deb -c "$deb" | awk '{print $6}' | sed 's|^\./|/|; s|/$||' | grep -v '^$'
done | sort -u >"$work/paths"
while IFS= read -r path; do
  if [ -e "$path" ] || [ -L "$path" ]; then echo "$path"; fi
done <"$work/paths" >"$work/present-before"

echo "== apt-get install, side by side: ${qualified[*]}"
"${apt[@]}" install -s "${to_install[@]}" >"$work/simulation" 2>&1 ||
  { cat "$work/simulation" >&2; fail "apt-get cannot install the packages side by side"; }
if grep -q '^Remv ' "$work/simulation"; then
  grep '^Remv ' "$work/simulation" >&2
  fail "apt-get proposes removing packages to install ${qualified[*]}"
fi
installed_any=1
"${apt[@]}" install -y --no-remove "${to_install[@]}" >"$work/install.log" 2>&1 ||
  { tail -n 30 "$work/install.log" >&2; fail "apt-get install failed"; }
for name in "${qualified[@]}"; do
  dpkg-query -W -f='${db:Status-Abbrev}' "$name" | grep -q '^ii' || fail "$name is not installed"
done

echo "== jeq-host from PATH"
host=$(command -v jeq-host) || fail "jeq-host is not on PATH after the install"
[ "$host" = /usr/bin/jeq-host ] || fail "jeq-host on PATH is $host, not /usr/bin/jeq-host"
scenario=/usr/share/jeq/scenarios/configure_reset.scn
native_triplet=$(dpkg-architecture -a "$native_arch" -qDEB_HOST_MULTIARCH 2>/dev/null)
output=$(cd "$work" && env -u LD_LIBRARY_PATH jeq-host "$scenario" 2>&1) ||
  fail "jeq-host $scenario exited $?:
$output"
grep -qF "loaded /usr/lib/$native_triplet/jeq/modules/libjeq_ta_configure.so," <<<"$output" ||
  fail "jeq-host did not load the installed module of its own architecture:
$output"
echo "$output" | tail -n 1
"$source_dir/tests/deploy/example_test.sh" "$native_arch" \
  "/usr/lib/$native_triplet/cmake/QelPlatform" /usr/bin/jeq-host || fail "the example module on $native_arch"

echo "== pkg-config qel-platform"
pc_libs=$(pkg-config --libs qel-platform 2>&1) || fail "pkg-config finds no installed qel-platform: $pc_libs"
for component in kul2 tac eii ao trace; do
  grep -qw -- "-lqel_$component" <<<"$pc_libs" ||
    fail "pkg-config --libs qel-platform gives '$pc_libs', without -lqel_$component"
done
pc_dir=$(pkg-config --variable=pcfiledir qel-platform)
[ "$pc_dir" = "/usr/lib/$native_triplet/pkgconfig" ] ||
  fail "pkg-config found qel-platform.pc in $pc_dir, not /usr/lib/$native_triplet/pkgconfig"
echo "$pc_libs"

for pair in "${foreign[@]}"; do
  arch=${pair#*:}
  triplet=$(dpkg-architecture -a "$arch" -qDEB_HOST_MULTIARCH 2>/dev/null)
  case "$arch" in
    arm64) elf=(-DELF_CLASS=64 -DELF_MACHINE=183 -DELF_FLAGS=0) ;;
    armhf) elf=(-DELF_CLASS=32 -DELF_MACHINE=40 -DELF_FLAGS=83887104) ;;
    *) fail "no toolchain file for $arch" ;;
  esac
  toolchain="$source_dir/cmake/toolchains/$triplet.cmake"
  echo "== the module folder cross-built for $arch against the installed SDK"
  cp -r "$source_dir/dvcstatus/jeq/transition_actions/configure" "$work/module-$arch"
  cp "$toolchain" "$work/"
  if ! (cmake -S "$work/module-$arch" -B "$work/build-$arch" -G Ninja \
    -DCMAKE_TOOLCHAIN_FILE="$work/$(basename "$toolchain")" &&
    cmake --build "$work/build-$arch") >"$work/build-$arch.log" 2>&1; then
    tail -n 30 "$work/build-$arch.log" >&2
    fail "the module folder did not build for $arch against the installed SDK"
  fi
  found=$(sed -n 's/^QelPlatform_DIR:[A-Z]*=//p' "$work/build-$arch/CMakeCache.txt")
  [ "$found" = "/usr/lib/$triplet/cmake/QelPlatform" ] ||
    fail "the $arch build found the SDK in '$found', not /usr/lib/$triplet/cmake/QelPlatform"
  library="$work/build-$arch/libjeq_ta_configure.so"
  cmake "${elf[@]}" -DNM="$triplet-nm" -DLIBRARY="$library" \
    -P "$source_dir/tests/deploy/module_library_check.cmake" ||
    fail "the module built against the installed $arch SDK is not a library for $arch"

  # The same folder built for this machine against the installed $arch SDK
  # is refused at find_package, with both CPUs named.
  if ! output=$(cmake -S "$work/module-$arch" -B "$work/native-on-$arch" -G Ninja \
    -DQelPlatform_DIR="/usr/lib/$triplet/cmake/QelPlatform" 2>&1); then
    output=$(tr -s ' \n' ' ' <<<"$output")
    grep -qF "an SDK for $triplet, not for this build's $native_triplet" <<<"$output" ||
      fail "the native build refused the installed $arch SDK without naming both CPUs:
$output"
  else
    fail "the native build of the module folder accepted the installed $arch SDK"
  fi

  # The rehearsal: the $arch jeq-host of that build's packages, unpacked, not
  # installed, runs the module under qemu-user on the installed $arch runtime
  # libraries.
  dpkg -x "$(deb_of "${pair%%:*}" jeq-host "$arch")" "$work/host-$arch"
  output=$(env -u LD_LIBRARY_PATH "qemu-$(elf_emulator "$arch")" -L / \
    "$work/host-$arch/usr/bin/jeq-host" --module "$library" 2>&1) ||
    fail "the $arch jeq-host on the installed runtime libraries exited $?:
$output"
  grep -qF "loaded $library," <<<"$output" ||
    fail "the $arch jeq-host did not load $library:
$output"
  echo "$output" | tail -n 1
  "$source_dir/tests/deploy/example_test.sh" "$arch" "/usr/lib/$triplet/cmake/QelPlatform" \
    "$work/host-$arch/usr/bin/jeq-host" || fail "the example module on $arch"
done

echo "== apt-get purge"
purge || fail "apt-get purge failed"
installed_any=0
for name in "${qualified[@]}"; do
  if dpkg-query -W -f='${db:Status-Abbrev}' "$name" 2>/dev/null | grep -q '^[a-z]'; then
    status=$(dpkg-query -W -f='${db:Status-Abbrev}' "$name")
    [ "${status:0:2}" = "un" ] || fail "$name is still known to dpkg as '$status' after the purge"
  fi
done
while IFS= read -r path; do
  if [ -e "$path" ] || [ -L "$path" ]; then echo "$path"; fi
done <"$work/paths" | comm -23 - "$work/present-before" >"$work/left"
if [ -s "$work/left" ]; then
  cat "$work/left" >&2
  fail "the purge left the files above"
fi
echo "install: passed (${#qualified[@]} packages installed side by side, used, purged; nothing left)"
