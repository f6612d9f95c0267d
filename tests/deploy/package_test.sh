#!/usr/bin/env bash
# Builds the Debian packages of each given build folder with cpack and checks
# them: names, Version, Architecture, Depends, the exact contents, the ELF
# machine of the programs and libraries, and a run of the installed jeq-host
# on its default scenario from a root unpacked with dpkg -x, with no
# LD_LIBRARY_PATH. A build for another CPU runs through qemu-user.
#
#   tests/deploy/package_test.sh BUILD_DIR:DEB_ARCH...
#   e.g. tests/deploy/package_test.sh build/default:amd64 build/armhf:armhf
set -euo pipefail

if [ $# -eq 0 ]; then
  echo "usage: $0 BUILD_DIR:DEB_ARCH...; e.g. $0 build/default:amd64" >&2
  exit 2
fi

source_dir=$(cd "$(dirname "$0")/../.." && pwd)
native_arch=$(dpkg --print-architecture)
root_parent=$(mktemp -d)
trap 'rm -rf "$root_parent"' EXIT
failures=0

fail() {
  echo "FAIL [$build:$arch] $*" >&2
  failures=$((failures + 1))
}

# readelf's Class and Machine of a Debian architecture's binaries, and the
# qemu-user program that runs them on another machine.
elf_class_machine() {
  case "$1" in
    amd64) echo "ELF64 Advanced Micro Devices X86-64" ;;
    arm64) echo "ELF64 AArch64" ;;
    armhf) echo "ELF32 ARM" ;;
    *) return 1 ;;
  esac
}
emulator_of() {
  case "$1" in
    amd64) echo qemu-x86_64 ;;
    arm64) echo qemu-aarch64 ;;
    armhf) echo qemu-arm ;;
  esac
}

# The files (not folders) a package must hold, one a line, sorted.
expected_files() {
  case "$1" in
    jeq-ta-configure) echo "./usr/lib/jeq/modules/libjeq_ta_configure.so" ;;
    jeq-host)
      echo "./usr/bin/jeq-host"
      for c in trace kul2 tac eii ao; do
        echo "./usr/lib/libqel_$c.so.1"
        echo "./usr/lib/libqel_$c.so.$version"
      done
      (cd "$source_dir/host/scenarios" && ls -- *.scn) | sed 's|^|./usr/share/jeq/scenarios/|'
      ;;
    qel-platform-dev)
      (cd "$source_dir/interfaces" && find . -name '*.h') | sed 's|^\./|./usr/include/|'
      for c in trace kul2 tac eii ao; do echo "./usr/lib/libqel_$c.so"; done
      for f in QelPlatformConfig QelPlatformConfigVersion QelPlatformTargets \
        "QelPlatformTargets-$build_type"; do
        echo "./usr/lib/cmake/QelPlatform/$f.cmake"
      done
      ;;
  esac | sort
}

# Depends entries a package must name.
expected_depends() {
  case "$1" in
    jeq-ta-configure) printf '%s\n' "jeq-host (= $version)" "libc6" "libstdc++6" ;;
    jeq-host) printf '%s\n' "libc6" "libstdc++6" "libboost-program-options1.74.0" ;;
    qel-platform-dev) printf '%s\n' "jeq-host (= $version)" "libboost-dev" ;;
  esac
}

check_package() {
  local package=$1
  local deb="$out/${package}_${version}_${arch}.deb"
  if [ ! -f "$deb" ]; then
    fail "no $deb; cpack wrote [$(cd "$out" && echo *.deb)] (log: $out/cpack.log)"
    return
  fi
  local field
  for field in "Package:$package" "Version:$version" "Architecture:$arch"; do
    local got
    got=$(dpkg-deb -f "$deb" "${field%%:*}")
    [ "$got" = "${field#*:}" ] || fail "$deb: ${field%%:*} is '$got', expected '${field#*:}'"
  done
  local depends
  depends=$(dpkg-deb -f "$deb" Depends)
  while IFS= read -r wanted; do
    case ", $depends" in
      *", $wanted"*) ;;
      *) fail "$deb: Depends '$depends' lacks '$wanted'" ;;
    esac
  done < <(expected_depends "$package")
  local listing
  listing=$(dpkg-deb -c "$deb" | awk '$1 !~ /^d/ {print $6}' | sort)
  if [ "$listing" != "$(expected_files "$package")" ]; then
    fail "$deb holds other files than expected:
$(diff <(expected_files "$package") <(echo "$listing") || true)"
  fi
  dpkg -x "$deb" "$root"
}

check_elf() {
  local file=$1 class machine
  class=$(readelf -h "$file" | sed -n 's/^ *Class: *//p')
  machine=$(readelf -h "$file" | sed -n 's/^ *Machine: *//p')
  [ "$class $machine" = "$(elf_class_machine "$arch")" ] ||
    fail "$file is '$class $machine', expected '$(elf_class_machine "$arch")'"
}

# Packages the build folder $build for Debian architecture $arch and checks
# the packages; each check that fails adds to $failures.
check_build() {
  if ! elf_class_machine "$arch" >/dev/null; then
    echo "$0: no checks for Debian architecture '$arch'; use amd64, arm64 or armhf" >&2
    exit 2
  fi
  if [ ! -f "$build/CPackConfig.cmake" ]; then
    echo "$0: $build has no CPackConfig.cmake; configure and build it first" >&2
    exit 2
  fi
  version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
  build_type=$(sed -n 's/^CMAKE_BUILD_TYPE:STRING=//p' "$build/CMakeCache.txt" | tr 'A-Z' 'a-z')
  out="$build/packages"
  rm -rf "$out"
  mkdir -p "$out"
  if ! cpack --config "$build/CPackConfig.cmake" -B "$out" >"$out/cpack.log" 2>&1; then
    tail -n 30 "$out/cpack.log" >&2
    fail "cpack failed; see $out/cpack.log"
    return
  fi

  root=$(mktemp -d -p "$root_parent")
  for package in jeq-ta-configure jeq-host qel-platform-dev; do
    check_package "$package"
  done
  host="$root/usr/bin/jeq-host"
  module="$root/usr/lib/jeq/modules/libjeq_ta_configure.so"
  [ -x "$host" ] || { fail "no $host after unpacking"; return; }
  for file in "$host" "$module" "$root/usr/lib/libqel_trace.so.$version"; do
    check_elf "$file"
  done
  runpath=$(readelf -d "$host" | sed -n 's/.*(RUNPATH).*\[\(.*\)\]/\1/p')
  [ "$runpath" = '$ORIGIN/../lib' ] || fail "$host has RUNPATH '$runpath', expected \$ORIGIN/../lib"

  run=("$host")
  if [ "$arch" != "$native_arch" ]; then
    run=("$(emulator_of "$arch")" -L / "$host")
  fi
  status=0
  output=$(env -u LD_LIBRARY_PATH "${run[@]}" 2>&1) || status=$?
  if [ "$status" -ne 0 ]; then
    fail "the installed jeq-host exited $status on its default scenario:
$output"
  elif ! grep -qF "loaded $module," <<<"$output"; then
    fail "the installed jeq-host did not load the installed module $module:
$output"
  fi
  echo "packages of $build ($arch, $version):"
  (cd "$out" && ls -l -- *.deb | awk '{printf "  %-40s %8d bytes\n", $9, $5}')
}

# One result a build: passed when all of its checks held.
failed_builds=0
for pair in "$@"; do
  build=${pair%%:*}
  arch=${pair#*:}
  failures_before=$failures
  check_build
  if [ "$failures" -ne "$failures_before" ]; then
    failed_builds=$((failed_builds + 1))
  fi
done
echo "packages: $(($# - failed_builds)) passed, $failed_builds failed"
[ "$failed_builds" -eq 0 ]
