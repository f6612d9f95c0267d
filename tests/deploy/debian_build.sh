#!/usr/bin/env bash
# Builds the source package and the binary packages with dpkg-buildpackage
# (debian/), for each Debian architecture given, each in a folder of its
# own: the orig tarball (the tree without debian/), .dsc, .debian.tar.xz,
# the .deb packages with their -dbgsym ones, .buildinfo and .changes, and
# build.log, the whole log (blhc reads it). The native architecture builds
# with -us -uc, another is cross-built with -a<arch> -Pcross. Without
# JEQ_PACKAGE_CHECK=1 the nocheck profile leaves the tests out of the
# package build: scripts/test.sh has run them in the presets.
#
#   tests/deploy/debian_build.sh OUT_DIR ARCH...
#   e.g. tests/deploy/debian_build.sh build/debian amd64 arm64 armhf
#
# The source is the working tree as it is (uncommitted changes included),
# without build folders and git data, taken once for all architectures. SOURCE_DATE_EPOCH is the caller's,
# else dpkg-buildpackage's: the time of debian/changelog's latest entry.
set -euo pipefail

if [ $# -lt 2 ]; then
  echo "usage: $0 OUT_DIR ARCH...; e.g. $0 build/debian amd64 arm64" >&2
  exit 2
fi
for tool in dpkg-buildpackage dh dpkg-parsechangelog xz; do
  command -v "$tool" >/dev/null ||
    { echo "$0: $tool is missing; install it (scripts/install-deps.sh cross)" >&2; exit 2; }
done
source_dir=$(cd "$(dirname "$0")/../.." && pwd)
out=$1
shift
mkdir -p "$out"
out=$(cd "$out" && pwd)
native_arch=$(dpkg --print-architecture)
name=$(dpkg-parsechangelog -l "$source_dir/debian/changelog" -S Source)
version=$(dpkg-parsechangelog -l "$source_dir/debian/changelog" -S Version)
upstream=${version%-*}
epoch=${SOURCE_DATE_EPOCH:-$(dpkg-parsechangelog -l "$source_dir/debian/changelog" -S Timestamp)}
# The orig tarball's one time is that of the oldest entry of this upstream
# version, so that a new Debian revision keeps the same tarball.
orig_epoch=$(dpkg-parsechangelog -l "$source_dir/debian/changelog" --all --format rfc822 |
  awk -v upstream="$upstream" '
    /^Version: / { v = $2; sub(/^[0-9]+:/, "", v); sub(/-[^-]*$/, "", v) }
    /^Timestamp: / && v == upstream { t = $2 }
    END { print t }')
jobs=$(nproc)
if [ "$jobs" -gt 4 ]; then jobs=4; fi

# The tree as a tar stream, members sorted, owned by root, with the
# modes of a checkout and one time, so that it depends on the contents alone.
# The packages carry SOURCE_DATE_EPOCH.
tree_tar() {
  tar -C "$source_dir" --exclude=./build --exclude=./.git --exclude=./fuzz-artifacts \
    --exclude=./obj-* "$@" --sort=name --mtime="@$orig_epoch" --owner=0 --group=0 --numeric-owner \
    --mode=u+rw,go=rX --transform="s,^\\.,$name-$upstream," -cf - .
}

# One snapshot of the tree for every architecture, so that all carry the
# same source package.
snapshot=$(mktemp -d)
trap 'rm -rf "$snapshot"' EXIT
tree_tar --exclude=./debian | xz -6 -T1 >"$snapshot/${name}_$upstream.orig.tar.xz"
tree_tar >"$snapshot/tree.tar"

for arch in "$@"; do
  dir="$out/$arch"
  rm -rf "$dir"
  mkdir -p "$dir"
  cp "$snapshot/${name}_$upstream.orig.tar.xz" "$dir/"
  tar -C "$dir" -xf "$snapshot/tree.tar"
  options=(-us -uc)
  profiles=()
  if [ "$arch" != "$native_arch" ]; then
    options+=("-a$arch")
    profiles+=(cross)
  fi
  build_options="parallel=$jobs"
  if [ "${JEQ_PACKAGE_CHECK:-0}" != 1 ]; then
    profiles+=(nocheck)
    build_options+=" nocheck"
  fi
  if [ ${#profiles[@]} -gt 0 ]; then
    options+=("-P$(IFS=,; echo "${profiles[*]}")")
  fi
  echo "== dpkg-buildpackage ${options[*]} ($arch)"
  start=$SECONDS
  if ! (cd "$dir/$name-$upstream" &&
    env SOURCE_DATE_EPOCH="$epoch" DEB_BUILD_OPTIONS="$build_options" \
      dpkg-buildpackage "${options[@]}") >"$dir/build.log" 2>&1; then
    tail -n 40 "$dir/build.log" >&2
    echo "FAIL dpkg-buildpackage for $arch failed; the whole log is $dir/build.log" >&2
    exit 1
  fi
  rm -rf "${dir:?}/$name-$upstream"
  echo "   $((SECONDS - start)) s: $(cd "$dir" && echo *.dsc *.changes)"
done
