#!/usr/bin/env bash
# Checks the Debian packages that debian_build.sh built, one folder per
# architecture: lintian finds no error and no warning (on the source and
# the -dbgsym packages too); what is ours in the packages: names, Version,
# Architecture, Multi-Arch, the Depends and Recommends we declare, the
# exact contents, root:root owning every entry; the ELF machine,
# stripping, debug symbols found by build-id in the -dbgsym packages (by
# gdb, and by debuginfod serving the packages); the hardening of every
# binary (hardening-check, the compile options recorded in its
# debug information) and of the build log (blhc); the man page; and a run
# of the installed jeq-host on its default scenario from a root unpacked
# with dpkg -x, with no LD_LIBRARY_PATH. A build for another CPU runs
# through qemu-user. What debhelper guarantees (maintainer scripts, the
# ldconfig trigger, shlibs and symbols control files, md5sums, the -dbgsym
# packages' fields) is left to it and to lintian.
#
#   tests/deploy/package_test.sh PACKAGE_DIR:DEB_ARCH...
#   e.g. tests/deploy/package_test.sh build/debian/amd64:amd64 build/debian/armhf:armhf
set -euo pipefail

if [ $# -eq 0 ]; then
  echo "usage: $0 PACKAGE_DIR:DEB_ARCH...; e.g. $0 build/debian/amd64:amd64" >&2
  exit 2
fi
for tool in lintian gdb man debuginfod debuginfod-find hardening-check blhc; do
  if ! command -v "$tool" >/dev/null; then
    echo "$0: $tool is missing; install it (scripts/install-deps.sh cross)" >&2
    exit 2
  fi
done

source_dir=$(cd "$(dirname "$0")/../.." && pwd)
native_arch=$(dpkg --print-architecture)
root_parent=$(mktemp -d)
debuginfod_pid=""
cleanup() {
  if [ -n "$debuginfod_pid" ]; then kill "$debuginfod_pid" 2>/dev/null || true; fi
  rm -rf "$root_parent"
}
trap cleanup EXIT
failures=0

fail() {
  echo "FAIL [$arch] $*" >&2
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

packages=(jeq-ta-configure jeq-host libqel-platform1 qel-platform-dev)
components=(trace kul2 tac eii ao)

multi_arch_of() {
  case "$1" in
    jeq-host) echo foreign ;;
    *) echo same ;;
  esac
}

# The files (not folders) a package must hold, one a line, sorted.
expected_files() {
  local lib="./usr/lib/$triplet"
  {
  case "$1" in
    jeq-ta-configure) echo "$lib/jeq/modules/libjeq_ta_configure.so" ;;
    jeq-host)
      echo "./usr/bin/jeq-host"
      echo "./usr/share/man/man1/jeq-host.1.gz"
      (cd "$source_dir/host/scenarios" && ls -- *.scn) | sed 's|^|./usr/share/jeq/scenarios/|'
      ;;
    libqel-platform1)
      for c in "${components[@]}"; do
        echo "$lib/libqel_$c.so.1"
        echo "$lib/libqel_$c.so.$version"
      done
      ;;
    qel-platform-dev)
      (cd "$source_dir/interfaces" && find . -name '*.h') | sed 's|^\./|./usr/include/|'
      for c in "${components[@]}"; do echo "$lib/libqel_$c.so"; done
      echo "$lib/pkgconfig/qel-platform.pc"
      for f in QelPlatformConfig QelPlatformConfigVersion QelPlatformVersionRule \
        QelPlatformTargets "QelPlatformTargets-$build_type"; do
        echo "$lib/cmake/QelPlatform/$f.cmake"
      done
      ;;
  esac
  echo "./usr/share/doc/$1/copyright"
  echo "./usr/share/doc/$1/changelog.Debian.gz"
  echo "./usr/share/lintian/overrides/$1"
  } | sort
}

# The entries a package's relation field ($2: Depends or Recommends) must
# name; none for a field the package must not have.
expected_relations() {
  case "$1:$2" in
    jeq-ta-configure:Depends) printf '%s\n' "libqel-platform1 (= $deb_version)" "libc6" "libstdc++6" ;;
    jeq-host:Depends)
      printf '%s\n' "libqel-platform1 (= $deb_version)" "libc6" "libstdc++6" \
        "libboost-program-options1.74.0"
      ;;
    jeq-host:Recommends) printf '%s\n' "jeq-ta-configure (= $deb_version)" ;;
    libqel-platform1:Depends) printf '%s\n' "libc6" "libstdc++6" ;;
    qel-platform-dev:Depends) printf '%s\n' "libqel-platform1 (= $deb_version)" "libboost-dev" ;;
  esac
}

# Every entry of package $1 (files and folders, the -dbgsym packages too)
# belongs to root:root, whoever built it.
check_owners() {
  local foreign
  foreign=$(dpkg-deb -c "$1" | awk '$2 != "root/root" {print $2, $6}')
  [ -z "$foreign" ] || fail "$1 holds entries not owned by root:root (build with Rules-Requires-Root: no, or under fakeroot):
$foreign"
}

# The files of a package, as dpkg-deb lists them (symlinks without target).
listing_of() {
  dpkg-deb -c "$1" | awk '$1 !~ /^d/ {print $6}' | sort
}

check_package() {
  local package=$1
  local deb="$out/${package}_${deb_version}_${arch}.deb"
  if [ ! -f "$deb" ]; then
    fail "no $deb; the build wrote [$(cd "$out" && echo *.deb)] (log: $out/build.log)"
    return
  fi
  local field got
  for field in "Package:$package" "Version:$deb_version" "Architecture:$arch" \
    "Multi-Arch:$(multi_arch_of "$package")"; do
    got=$(dpkg-deb -f "$deb" "${field%%:*}")
    [ "$got" = "${field#*:}" ] || fail "$deb: ${field%%:*} is '$got', expected '${field#*:}'"
  done
  local relation declared wanted
  for relation in Depends Recommends; do
    declared=$(dpkg-deb -f "$deb" "$relation")
    wanted=$(expected_relations "$package" "$relation")
    if [ -z "$wanted" ] && [ -n "$declared" ]; then
      fail "$deb: $relation is '$declared', expected none"
    fi
    while IFS= read -r entry; do
      [ -n "$entry" ] || continue
      case ", $declared" in
        *", $entry"*) ;;
        *) fail "$deb: $relation '$declared' lacks '$entry'" ;;
      esac
    done <<<"$wanted"
  done
  check_owners "$deb"
  local listing
  listing=$(listing_of "$deb")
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

# The compile options every compilation unit of a binary of $arch records
# in its debug information (DW_AT_producer): the stack protector,
# stack-clash protection and the CPU's branch protection.
compile_hardening_of() {
  case "$1" in
    amd64) echo "-fstack-protector-strong -fstack-clash-protection -fcf-protection=full" ;;
    arm64) echo "-fstack-protector-strong -fstack-clash-protection -mbranch-protection=standard" ;;
    armhf) echo "-fstack-protector-strong -fstack-clash-protection" ;;
  esac
}

# The DW_AT_producer strings of the compilation units of debug file $1, one
# a line. dh_dwz moves strings that several files share into the package's
# .dwz file, which the debug file names in .gnu_debugaltlink, by its
# installed path, under $root here.
producers_of() {
  local alt
  alt=$(readelf --string-dump=.gnu_debugaltlink "$1" 2>/dev/null | sed -n 's/^ *\[ *0\] *//p')
  readelf --debug-dump=info "$1" 2>/dev/null | sed -n 's/.*DW_AT_producer *: //p' |
    while IFS= read -r producer; do
      if [[ $producer =~ ^\(alt\ indirect\ string,\ offset:\ 0x([0-9a-f]+)\) ]]; then
        readelf -z --string-dump=.debug_str "$root$alt" 2>/dev/null |
          awk -v at="${BASH_REMATCH[1]}" '$1 == "[" && $2 == at "]" || $1 == "[" at "]" {
            sub(/^ *\[ *[0-9a-f]+\] */, ""); print }'
      else
        echo "${producer#*): }"
      fi
    done
}

# A stripped binary of the packages: hardening-check finds Debian's
# hardening in it (PIE, the stack protector and fortified calls in
# executables, relro and bindnow everywhere); each of its compilation units
# was compiled with compile_hardening_of's options; and its debug
# information is in the -dbgsym package under its build-id.
#
# hardening-check's "Control flow integrity" looks for the IBT/SHSTK
# property note, which no binary linked on Debian 12 carries (glibc's crti.o
# and crtn.o have none, so the linker drops it), and exists for x86 only:
# the options in the debug information stand for it. A shared library is not required to
# show the stack protector or a fortified call: one whose functions hold no
# array and pass libc no buffer of known size has none to show
# (libqel_eii, libqel_tac); the options in the debug information and blhc
# on its compile lines show that it was built with both.
check_binary() {
  local file=$1 name=${1#"$root"}
  check_elf "$file"
  if readelf -SW "$file" | grep -q ' \.debug_info '; then fail "$name is not stripped"; fi
  local skips=(--nocfprotection)
  if [[ $name != /usr/bin/* ]]; then
    skips+=(--nofortify --nostackprotector)
  fi
  local report
  report=$(hardening-check --quiet "${skips[@]}" "$file" 2>&1) ||
    fail "hardening-check finds $name not hardened:
$report"
  local build_id debug
  build_id=$(readelf -n "$file" | sed -n 's/^ *Build ID: *//p')
  debug="$root/usr/lib/debug/.build-id/${build_id:0:2}/${build_id:2}.debug"
  if [ -z "$build_id" ]; then
    fail "$name has no build-id"
  elif [ ! -f "$debug" ]; then
    fail "$name: no ${debug#"$root"} in the -dbgsym packages for its build-id $build_id"
  elif ! readelf -SW "$debug" 2>/dev/null | grep -q ' \.debug_info '; then
    fail "${debug#"$root"} holds no .debug_info"
  else
    local producers option
    producers=$(producers_of "$debug")
    [ -n "$producers" ] || fail "${debug#"$root"} names no producer of its compilation units"
    for option in $(compile_hardening_of "$arch"); do
      if grep -qv -- " $option\( \|$\)" <<<"$producers"; then
        fail "$name: a compilation unit was compiled without $option:
$(grep -v -- " $option\( \|$\)" <<<"$producers" | sort -u)"
      fi
    done
  fi
}

# blhc on the package build's log: every compile line carries Debian's
# CPPFLAGS and CXXFLAGS, every link line its LDFLAGS, executables -fPIE -pie.
check_build_flags() {
  local report
  report=$(blhc --all "$out/build.log" 2>&1) || fail "blhc finds flags missing in $out/build.log:
$report"
}

# A debuginfod server over the packages of $out hands out the debug
# information of each binary given, by its build-id, as it would to gdb on a
# machine that has none of the -dbgsym packages.
check_debuginfod() {
  local port ready=0 file build_id
  for _ in 1 2 3; do
    port=$((20000 + RANDOM % 20000))
    debuginfod -U -p "$port" -d "$root_parent/debuginfod-$arch.sqlite" -F "$out" \
      >"$root_parent/debuginfod-$arch.log" 2>&1 &
    debuginfod_pid=$!
    build_id=$(readelf -n "$1" | sed -n 's/^ *Build ID: *//p')
    # Ready once it answers for the first binary (it scans the packages
    # first), or gone when the port was taken. A fresh client cache for
    # each try, as the client remembers a miss.
    local try
    for try in $(seq 1 120); do
      if DEBUGINFOD_URLS="http://127.0.0.1:$port" DEBUGINFOD_CACHE_PATH="$root_parent/cache-$arch-$try" \
        debuginfod-find debuginfo "$build_id" >/dev/null 2>&1; then
        ready=1
        break
      fi
      kill -0 "$debuginfod_pid" 2>/dev/null || break
      sleep 0.25
    done
    [ "$ready" -eq 1 ] && break
    kill "$debuginfod_pid" 2>/dev/null || true
    wait "$debuginfod_pid" 2>/dev/null || true
    debuginfod_pid=""
  done
  if [ "$ready" -ne 1 ]; then
    fail "debuginfod over $out never handed out the debug information of ${1#"$root"}:
$(tail -n 5 "$root_parent/debuginfod-$arch.log")"
    return
  fi
  for file in "$@"; do
    build_id=$(readelf -n "$file" | sed -n 's/^ *Build ID: *//p')
    DEBUGINFOD_URLS="http://127.0.0.1:$port" DEBUGINFOD_CACHE_PATH="$root_parent/cache-$arch-all" \
      debuginfod-find debuginfo "$build_id" >/dev/null 2>&1 ||
      fail "debuginfod has no debug information for ${file#"$root"} (build-id $build_id)"
  done
  kill "$debuginfod_pid" 2>/dev/null || true
  wait "$debuginfod_pid" 2>/dev/null || true
  debuginfod_pid=""
}

# Checks the packages in $out for Debian architecture $arch; each check
# that fails adds to $failures.
check_build() {
  if ! elf_class_machine "$arch" >/dev/null; then
    echo "$0: no checks for Debian architecture '$arch'; use amd64, arm64 or armhf" >&2
    exit 2
  fi
  if [ ! -f "$out/build.log" ]; then
    echo "$0: $out holds no package build; run tests/deploy/debian_build.sh first" >&2
    exit 2
  fi
  deb_version=$(dpkg-parsechangelog -l "$source_dir/debian/changelog" -S Version)
  version=${deb_version%-*}
  build_type=relwithdebinfo
  triplet=$(dpkg-architecture -a "$arch" -qDEB_HOST_MULTIARCH 2>/dev/null)
  local changes="$out/jeq-configure_${deb_version}_${arch}.changes"
  [ -f "$changes" ] || fail "no $changes"
  [ -f "$out/jeq-configure_${deb_version}.dsc" ] || fail "no $out/jeq-configure_${deb_version}.dsc"

  local report
  if ! report=$(lintian --fail-on error,warning --tag-display-limit 0 "$changes" 2>&1); then
    fail "lintian reports errors or warnings:
$report"
  fi
  grep -E '^[EW]: ' <<<"$report" >&2 || true

  root=$(mktemp -d -p "$root_parent")
  for package in "${packages[@]}"; do
    check_package "$package"
  done
  for package in jeq-ta-configure jeq-host libqel-platform1; do
    local dbgsym="$out/${package}-dbgsym_${deb_version}_${arch}.deb"
    if [ -f "$dbgsym" ]; then
      check_owners "$dbgsym"
      dpkg -x "$dbgsym" "$root"
    else
      fail "no $dbgsym"
    fi
  done

  host="$root/usr/bin/jeq-host"
  module="$root/usr/lib/$triplet/jeq/modules/libjeq_ta_configure.so"
  [ -x "$host" ] || { fail "no $host after unpacking"; return; }
  check_build_flags
  local binaries=("$host" "$module" "$root/usr/lib/$triplet"/libqel_*.so."$version")
  for file in "${binaries[@]}"; do
    check_binary "$file"
  done
  check_debuginfod "${binaries[@]}"
  runpath=$(readelf -d "$host" | sed -n 's/.*(RUNPATH).*\[\(.*\)\]/\1/p')
  [ "$runpath" = "\$ORIGIN/../lib/$triplet" ] ||
    fail "$host has RUNPATH '$runpath', expected \$ORIGIN/../lib/$triplet"

  local man_warnings
  man_warnings=$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -l "$root/usr/share/man/man1/jeq-host.1.gz" 2>&1 >/dev/null)
  [ -z "$man_warnings" ] || fail "man -l jeq-host.1.gz warns: $man_warnings"

  run=("$host")
  if [ "$arch" != "$native_arch" ]; then
    run=("$(emulator_of "$arch")" -L / "$host")
  else
    # gdb finds the host's source lines through the -dbgsym package alone.
    local lines
    lines=$(gdb -nx -batch -iex "set debug-file-directory $root/usr/lib/debug" \
      -ex 'info line main' "$host" 2>&1) || true
    grep -q 'Line [0-9]* of "host/src/supervisor/main.cpp"' <<<"$lines" ||
      fail "gdb found no source line of main in $host through the -dbgsym package: $lines"
  fi
  status=0
  output=$(env -u LD_LIBRARY_PATH "${run[@]}" 2>&1) || status=$?
  if [ "$status" -ne 0 ]; then
    fail "the installed jeq-host exited $status on its default scenario:
$output"
  elif ! grep -qF "loaded $module," <<<"$output"; then
    fail "the installed jeq-host did not load the installed module of its architecture $module:
$output"
  fi
  echo "packages of $out ($arch, $deb_version):"
  local file
  for file in "$out"/*.deb; do
    printf '  %-48s %8d bytes, Installed-Size %5d KiB\n' "$(basename "$file")" \
      "$(stat -c %s "$file")" "$(dpkg-deb -f "$file" Installed-Size)"
  done
}

# One result a build: passed when all of its checks held.
failed_builds=0
for pair in "$@"; do
  out=${pair%%:*}
  arch=${pair#*:}
  failures_before=$failures
  check_build
  if [ "$failures" -ne "$failures_before" ]; then
    failed_builds=$((failed_builds + 1))
  fi
done
echo "packages: $(($# - failed_builds)) passed, $failed_builds failed"
[ "$failed_builds" -eq 0 ]
