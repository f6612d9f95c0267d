#!/usr/bin/env bash
# Checks formatting (clang-format) and runs clang-tidy over the project's own
# sources, against the default build's compile database. Exits non-zero on any
# finding.
set -euo pipefail
# shellcheck source=scripts/lib.sh
source "$(dirname "$0")/lib.sh"
cd "$jeq_root"

jeq_install_deps
jeq_configure default

mapfile -t sources < <(git ls-files '*.cpp' '*.h' | grep -v -E '^(build|fuzz/corpus)/')
clang-format --dry-run --Werror "${sources[@]}"

mapfile -t units < <(printf '%s\n' "${sources[@]}" | grep -E '\.cpp$' | grep -v -E '^(bench|fuzz)/')
# clang-tidy counts the suppressed warnings of system headers on stderr; only
# its findings matter.
printf '%s\n' "${units[@]}" | xargs -P "$(nproc)" -n 4 clang-tidy -p build/default --quiet \
  2> >(grep -v -E '^[0-9]+ warnings? (and [0-9]+ errors? )?generated\.$' >&2)
