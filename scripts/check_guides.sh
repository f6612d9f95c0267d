#!/usr/bin/env bash
# Checks the guides' lists against the tree, where they drift when a folder,
# a test executable or a user of the test-support library comes or goes:
#
# - the "Folders" sections of docs/ARCHITECTURE.md and README.md name every
#   top-level folder that git tracks;
# - HACKING.md's CTest-prefix table has a row for every prefix a CMakeLists
#   gives its tests, naming every executable that runs them;
# - the tests/support/ row of docs/ARCHITECTURE.md names exactly the folders
#   whose CMakeLists link a target of the test-support library.
#
# Reads the git index, so it runs in a git work tree. Exits non-zero on any
# finding.
# The patterns match Markdown's backticks, which single quotes keep as they
# are.
# shellcheck disable=SC2016
set -euo pipefail
cd "$(dirname "$0")/.."

failures=0
fail() {
  echo "$0: $*" >&2
  failures=$((failures + 1))
}

# The lines of the Markdown section "## $2" of file $1.
section() {
  awk -v title="## $2" '$0 == title { inside = 1; next } /^## / { inside = 0 } inside' "$1"
}

mapfile -t folders < <(git ls-files | sed -n 's#^\([^/]*\)/.*#\1#p' | sort -u)
for guide in docs/ARCHITECTURE.md README.md; do
  text=$(section "$guide" Folders)
  [ -n "$text" ] || fail "$guide has no section \"## Folders\""
  for folder in "${folders[@]}"; do
    grep -qF "\`$folder/" <<<"$text" || fail "$guide, Folders: no \`$folder/\`"
  done
done

# "prefix target" for each test executable: jeq_add_gtest(<target> PREFIX
# <prefix>), and any executable of the same CMakeLists that an
# add_test(NAME <prefix>. ... COMMAND <target>) runs.
test_executables() {
  local file
  while IFS= read -r file; do
    sed -n 's#^ *jeq_add_gtest(\([a-z0-9_]*\) PREFIX \([a-z]*\).*#\2 \1#p' "$file"
    local prefixes
    prefixes=$(sed -n 's#.*add_test(NAME \([a-z]*\)\..*#\1#p' "$file" | sort -u)
    [ -n "$prefixes" ] || continue
    echo "$prefixes"
    # An executable belongs to a prefix only where the file gives one.
    [ "$(wc -l <<<"$prefixes")" -eq 1 ] || continue
    local target
    while IFS= read -r target; do
      if grep -qE "COMMAND $target( |$)" "$file"; then echo "$prefixes $target"; fi
    done < <(sed -n 's#^ *add_executable(\([a-z0-9_]*\).*#\1#p' "$file")
  done < <(git ls-files '*CMakeLists.txt')
}

table=$(grep -E '^\| `[a-z]+\.` \|' HACKING.md)
while read -r prefix target; do
  row=$(grep -F "| \`$prefix.\` |" <<<"$table" || true)
  if [ -z "$row" ]; then
    fail "HACKING.md, CTest prefixes: no row for \`$prefix.\`"
  elif [ -n "${target:-}" ] && ! grep -qE "/$target\`" <<<"$row"; then
    fail "HACKING.md, CTest prefixes: the \`$prefix.\` row does not name $target"
  fi
done < <(test_executables | sort -u)

support_targets='jeq::(testonly|testonly_gmock|fault_entry_points|bench_road)([^a-z_]|$)'
linking=$(git ls-files '*CMakeLists.txt' | xargs grep -lE "$support_targets" |
  sed 's#/CMakeLists.txt$#/#' | grep -vx 'tests/support/' | sort -u)
row=$(grep -E '^\| `tests/support/` \|' docs/ARCHITECTURE.md || true)
named=$(grep -oE '`[a-z/]+/`' <<<"${row#'| `tests/support/` |'}" | tr -d '`' | sort -u)
if [ "$linking" != "$named" ]; then
  fail "docs/ARCHITECTURE.md, the tests/support/ row names other folders than link the library:
$(diff <(echo "$named") <(echo "$linking") | sed -n 's#^< #  named, does not link: #p; s#^> #  links, not named: #p')"
fi

if [ "$failures" -ne 0 ]; then
  echo "$0: $failures findings" >&2
  exit 1
fi
echo "guides: folders, CTest prefixes and test-support users match the tree"
