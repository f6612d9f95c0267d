#!/usr/bin/env bash
# Checks one Promela model with SPIN and judges the verdict:
#
#   models/run_model.sh [--spin SPIN] [--cc CC] verifies|fails MODEL.pml
#
# Copies the models into a private temporary folder, generates the verifier
# there (spin -a), compiles pan.c with the C compiler and runs an exhaustive
# safety search (assertion violations and invalid end states). "verifies"
# passes when the whole state space was searched and no error was found;
# "fails" passes when the search found an error and wrote a trail, which is
# then replayed with spin -t -p so that the counterexample is in the output.
# Prints the state counts and the times either way.
set -euo pipefail

spin=spin
cc=${CC:-cc}
while [ $# -gt 0 ]; do
  case "$1" in
    --spin) spin=$2; shift 2 ;;
    --cc) cc=$2; shift 2 ;;
    *) break ;;
  esac
done
if [ $# -ne 2 ] || { [ "$1" != verifies ] && [ "$1" != fails ]; }; then
  echo "usage: run_model.sh [--spin SPIN] [--cc CC] verifies|fails MODEL.pml" >&2
  exit 2
fi
expect=$1
model=$2
if [ ! -f "$model" ]; then
  echo "run_model.sh: no model file $model; give the path of a .pml file" >&2
  exit 2
fi
name=$(basename "$model")
source_dir=$(cd "$(dirname "$model")" && pwd)

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cp "$source_dir"/*.pml "$work"/
cd "$work"

started=$(date +%s.%N)
if ! "$spin" -a "$name" >spin.log 2>&1 || grep -q 'Error' spin.log; then
  cat spin.log
  echo "run_model.sh: spin -a rejected $name; fix the model at the line named above" >&2
  exit 1
fi
"$cc" -O2 -DSAFETY -w -o pan pan.c
# 2^20 hash slots hold these models' few ten thousand states without loss.
./pan -m100000 -w20 >pan.log 2>&1 || true
finished=$(date +%s.%N)

errors=$(sed -n 's/.*errors: \([0-9]*\).*/\1/p' pan.log | head -n 1)
stored=$(sed -n 's/^ *\([0-9]*\) states, stored.*/\1/p' pan.log | head -n 1)
search=$(sed -n 's/^pan: elapsed time \([0-9.e+-]*\) seconds.*/\1/p' pan.log | head -n 1)
total=$(awk -v a="$started" -v b="$finished" 'BEGIN { printf "%.2f", b - a }')
if [ -z "$errors" ] || [ -z "$stored" ]; then
  cat pan.log
  echo "run_model.sh: pan gave no verdict for $name; see its output above" >&2
  exit 1
fi
summary="$name: $stored states stored, errors: $errors, search ${search:-0} s, total ${total} s"

if [ "$expect" = verifies ]; then
  if [ "$errors" -ne 0 ] || grep -q 'max search depth too small' pan.log; then
    cat pan.log
    if [ -f "$name.trail" ]; then
      "$spin" -t -p "$name"
    fi
    echo "$summary"
    echo "run_model.sh: $name must verify but the search found an error; the trail is above" >&2
    exit 1
  fi
  echo "$summary: verified"
  exit 0
fi

if [ "$errors" -eq 0 ] || [ ! -f "$name.trail" ]; then
  cat pan.log
  echo "$summary"
  echo "run_model.sh: $name, a broken twin, must yield a counterexample but the search found none;" \
    "its properties or its fault are vacuous" >&2
  exit 1
fi
grep -m1 -E 'assertion violated|invalid end state' pan.log
"$spin" -t -p "$name"
echo "$summary: counterexample found, as it must be"
