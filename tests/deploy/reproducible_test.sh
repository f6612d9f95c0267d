#!/usr/bin/env bash
# Builds the native packages twice, from two copies of the source tree in two
# folders of different names, with the default preset (without the tests)
# and one SOURCE_DATE_EPOCH, and checks that every .deb and .ddeb comes out
# byte for byte the same. On a difference it shows what differs: diffoscope's
# report if diffoscope is installed, else cmp's first differing bytes and the
# two member lists.
#
#   tests/deploy/reproducible_test.sh
#
# SOURCE_DATE_EPOCH is the caller's, else the time of the last commit.
set -euo pipefail

source_dir=$(cd "$(dirname "$0")/../.." && pwd)
if [ -z "${SOURCE_DATE_EPOCH:-}" ]; then
  if ! SOURCE_DATE_EPOCH=$(git -C "$source_dir" log -1 --format=%ct 2>/dev/null); then
    echo "$0: not a git checkout; set SOURCE_DATE_EPOCH to the time the packages carry" >&2
    exit 2
  fi
fi
export SOURCE_DATE_EPOCH
jobs=$(nproc)

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# Copies the tree, without build folders and git data, to $1, configures
# and builds it there, and packages it into $1/packages.
build_copy() {
  local copy=$1
  mkdir -p "$copy"
  tar -C "$source_dir" --exclude=./build --exclude=./.git --exclude=./fuzz-artifacts -cf - . |
    tar -C "$copy" -xf -
  if ! (cd "$copy" && cmake --preset default -DJEQ_BUILD_TESTS=OFF &&
    cmake --build --preset default -j "$jobs" &&
    cpack --config build/default/CPackConfig.cmake -B "$copy/packages") >"$copy.log" 2>&1; then
    tail -n 30 "$copy.log" >&2
    echo "FAIL the build in $copy failed; its log is above" >&2
    exit 1
  fi
}

first="$work/a"
second="$work/second-copy/of/the/tree"
build_copy "$first"
build_copy "$second"

mapfile -t names < <(cd "$first/packages" && ls -- *.deb *.ddeb)
if [ ${#names[@]} -eq 0 ]; then
  echo "FAIL the build in $first made no packages" >&2
  exit 1
fi
second_names=$(cd "$second/packages" && ls -- *.deb *.ddeb)
if [ "$second_names" != "$(printf '%s\n' "${names[@]}")" ]; then
  echo "FAIL the two builds made different packages: [${names[*]}] and [${second_names//$'\n'/ }]" >&2
  exit 1
fi

differing=0
for name in "${names[@]}"; do
  a="$first/packages/$name"
  b="$second/packages/$name"
  if cmp -s "$a" "$b"; then
    echo "  identical: $name ($(stat -c %s "$a") bytes, sha256 $(sha256sum "$a" | cut -c1-16)...)"
    continue
  fi
  differing=$((differing + 1))
  echo "FAIL $name differs between the builds in $first and $second:" >&2
  if command -v diffoscope >/dev/null; then
    diffoscope --text - --max-text-report-size 20000 "$a" "$b" >&2 || true
  else
    cmp "$a" "$b" >&2 || true
    diff <(dpkg-deb -c "$a") <(dpkg-deb -c "$b") >&2 || true
    echo "(install diffoscope for a report of what differs inside)" >&2
  fi
done
echo "reproducible: $((${#names[@]} - differing)) of ${#names[@]} packages identical" \
  "(SOURCE_DATE_EPOCH=$SOURCE_DATE_EPOCH)"
[ "$differing" -eq 0 ]
