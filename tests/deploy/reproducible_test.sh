#!/usr/bin/env bash
# Builds the native source and binary packages twice, with debian_build.sh,
# in two folders of different names and depths, and checks that they come
# out byte for byte the same: every .deb (the -dbgsym ones too), the .dsc,
# the orig and debian tarballs, and the .changes but for its line of the
# .buildinfo, which records the folder the build ran in (Build-Path) and so
# differs by design. On a difference it shows what differs: diffoscope's
# report if diffoscope is installed, else cmp's first differing bytes and
# the two member lists.
#
#   tests/deploy/reproducible_test.sh
#
# SOURCE_DATE_EPOCH is the caller's, else the time of debian/changelog's
# latest entry (dpkg-buildpackage's).
set -euo pipefail

source_dir=$(cd "$(dirname "$0")/../.." && pwd)
arch=$(dpkg --print-architecture)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

first="$work/a"
second="$work/second-copy/of/the/packages"
for out in "$first" "$second"; do
  "$source_dir/tests/deploy/debian_build.sh" "$out" "$arch" >/dev/null
done
first="$first/$arch"
second="$second/$arch"

mapfile -t names < <(cd "$first" && ls -- *.deb *.dsc *.tar.xz *.changes)
if [ ${#names[@]} -eq 0 ]; then
  echo "FAIL the build in $first made no packages" >&2
  exit 1
fi
second_names=$(cd "$second" && ls -- *.deb *.dsc *.tar.xz *.changes)
if [ "$second_names" != "$(printf '%s\n' "${names[@]}")" ]; then
  echo "FAIL the two builds made different files: [${names[*]}] and [${second_names//$'\n'/ }]" >&2
  exit 1
fi

# A .changes without the lines that name the .buildinfo.
without_buildinfo() {
  grep -v '\.buildinfo$' "$1"
}

differing=0
for name in "${names[@]}"; do
  a="$first/$name"
  b="$second/$name"
  if [[ $name == *.changes ]]; then
    if cmp -s <(without_buildinfo "$a") <(without_buildinfo "$b"); then
      echo "  identical: $name, but for its .buildinfo line"
      continue
    fi
    differing=$((differing + 1))
    echo "FAIL $name differs between the builds in $first and $second:" >&2
    diff <(without_buildinfo "$a") <(without_buildinfo "$b") >&2 || true
    continue
  fi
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
    if [[ $name == *.deb ]]; then diff <(dpkg-deb -c "$a") <(dpkg-deb -c "$b") >&2 || true; fi
    echo "(install diffoscope for a report of what differs inside)" >&2
  fi
done
buildinfo=$(cd "$first" && ls -- *.buildinfo)
echo "  the .buildinfo files differ in: $(diff "$first/$buildinfo" "$second/$buildinfo" |
  sed -n 's/^< \([A-Za-z-]*\):.*/\1/p' | sort -u | tr '\n' ' ')"
echo "reproducible: $((${#names[@]} - differing)) of ${#names[@]} files identical"
[ "$differing" -eq 0 ]
