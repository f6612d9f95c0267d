#!/usr/bin/env bash
# Line and branch coverage of the module's sources by the fuzzers:
#
#   scripts/fuzz_coverage.sh [RUNS]
#
# Builds the client and the entry fuzzer with clang's source-based coverage
# (no sanitizers) in build/fuzz-coverage, runs each as the fuzz tests do, but
# with a fixed seed (RUNS inputs, 20000 unless given, over a private copy of
# its seed corpus), and prints llvm-cov's report of both runs together for
# each file of the module. Then it does the same for each of the host's
# fuzzers (host_fuzzers), with a report of the units it reads.
set -euo pipefail
cd "$(dirname "$0")/.."

runs=${1:-20000}
build=build/fuzz-coverage
sources=(dvcstatus/jeq/transition_actions/configure/src/*.cpp)
# The host's fuzzers, NAME:MAX_LEN:UNIT[:UNIT...]: jeq_NAME_fuzzer over
# fuzz/NAME_corpus (with fuzz/NAME.dict where there is one), measured on its
# UNITs: the two parsers of the user's text, the frame decoder with the
# supervisor's record check it feeds, and the ELF check.
host_fuzzers=(
  options:1024:host/src/common/options.cpp
  scenario:1024:host/src/common/scenario.cpp
  frame:4096:host/src/common/event_stream.cpp:host/src/supervisor/record_check.cpp
  elf:4096:host/src/worker/elf_check.cpp
)

cmake -S . -B "$build" -G Ninja -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DJEQ_SANITIZER=coverage -DJEQ_BUILD_TESTS=OFF -DJEQ_BUILD_FUZZ=ON >/dev/null
targets=(jeq_client_fuzzer jeq_entry_fuzzer)
for fuzzer in "${host_fuzzers[@]}"; do
  targets+=("jeq_${fuzzer%%:*}_fuzzer")
done
cmake --build "$build" -j8 --target "${targets[@]}" >/dev/null

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# fuzz NAME CORPUS MAX_LEN [FLAG...]: one run of jeq_NAME_fuzzer over a copy
# of CORPUS.
fuzz() {
  if [ -d "fuzz/$2" ]; then
    cp -r "fuzz/$2" "$work/$1-corpus"
  else
    # A corpus the tree does not keep (the ELF seeds): its writer makes it.
    python3 fuzz/make_host_corpus.py "--$1" "$work/$1-corpus"
  fi
  (cd "$work" && LLVM_PROFILE_FILE="$work/$1.profraw" "$OLDPWD/$build/fuzz/jeq_$1_fuzzer" \
    -runs="$runs" -seed=1 -max_len="$3" "${@:4}" "$work/$1-corpus" >"$work/$1.log" 2>&1) || {
    tail -20 "$work/$1.log" >&2
    echo "fuzz_coverage.sh: jeq_$1_fuzzer failed (log above); fix the fault it found first" >&2
    exit 1
  }
}
fuzz client corpus 512
fuzz entry entry_corpus 256
llvm-profdata merge -sparse "$work/client.profraw" "$work/entry.profraw" -o "$work/fuzz.profdata"
llvm-cov report "$build/fuzz/jeq_client_fuzzer" -object "$build/fuzz/jeq_entry_fuzzer" \
  -instr-profile="$work/fuzz.profdata" -show-branch-summary "${sources[@]}"
for fuzzer in "${host_fuzzers[@]}"; do
  IFS=: read -r name max_len units <<<"$fuzzer"
  IFS=: read -ra units <<<"$units"
  dict=()
  if [ -f "fuzz/$name.dict" ]; then dict=(-dict="$PWD/fuzz/$name.dict"); fi
  fuzz "$name" "${name}_corpus" "$max_len" "${dict[@]}"
  llvm-profdata merge -sparse "$work/$name.profraw" -o "$work/$name.profdata"
  llvm-cov report "$build/fuzz/jeq_${name}_fuzzer" -instr-profile="$work/$name.profdata" \
    -show-branch-summary "${units[@]}"
done
