#!/usr/bin/env bash
# The platform libraries of one build export exactly what the symbols file
# lists for the build's architecture, no symbol more or less: the ABI that
# modules and jeq-host link against cannot change by accident.
# dpkg-gensymbols compares them at its strictest level, 4, for the version
# of the changelog's latest entry, as the package build does: a symbol the
# file lists is then one of a released version, and its loss is caught even
# when the upstream version has not moved.
#
#   tests/deploy/symbols_check.sh DEB_ARCH CHANGELOG SYMBOLS_FILE LIBRARY...
#   e.g. tests/deploy/symbols_check.sh amd64 debian/changelog \
#          debian/libqel-platform1.symbols build/default/platform/libqel_*.so.1.0.0
set -euo pipefail

if [ $# -lt 4 ]; then
  echo "usage: $0 DEB_ARCH CHANGELOG SYMBOLS_FILE LIBRARY..." >&2
  exit 2
fi
arch=$1
changelog=$2
symbols=$3
shift 3
command -v dpkg-gensymbols >/dev/null ||
  { echo "$0: dpkg-gensymbols is missing; install dpkg-dev (scripts/install-deps.sh)" >&2; exit 2; }

version=$(dpkg-parsechangelog -l "$changelog" -S Version)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
libraries=()
for library in "$@"; do
  libraries+=("-e$library")
done

if dpkg-gensymbols -c4 -plibqel-platform1 -v"$version" -a"$arch" -I"$symbols" \
  -O"$work/symbols" "${libraries[@]}" >"$work/report" 2>&1; then
  echo "symbols: the $arch libraries of $version export what $symbols lists ($(grep -c '^ ' "$work/symbols") symbols)"
  exit 0
fi
cat "$work/report" >&2
if grep -q 'new symbols appeared' "$work/report"; then
  echo "FAIL a platform library exports symbols that $symbols does not list (+ above): add" \
    "each to the file, with the upstream version that brings it, in the same change; or hide it" >&2
fi
if grep -qE 'symbols or patterns disappeared|libraries disappeared|new libraries appeared' "$work/report"; then
  echo "FAIL a symbol or library that $symbols lists is gone or changed (- above): modules" \
    "built against it would no longer load; restore it, or raise the SONAME (the major" \
    "version) with a new package name and symbols file" >&2
fi
exit 1
