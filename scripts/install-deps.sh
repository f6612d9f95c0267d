#!/usr/bin/env bash
# Installs the Debian packages that the build, the tests and the benchmarks
# need, if any is missing. Runs without questions; needs root (or sudo).
set -euo pipefail

packages=(
  g++ clang libclang-rt-14-dev cmake ninja-build binutils
  libboost-dev libboost-thread-dev libboost-system-dev libboost-program-options-dev
  libgtest-dev libgmock-dev libbenchmark-dev nlohmann-json3-dev
  clang-format clang-tidy valgrind python3
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

sudo=""
if [ "$(id -u)" -ne 0 ]; then
  sudo="sudo"
fi
echo "Installing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -q
$sudo apt-get install -y -q --no-install-recommends "${missing[@]}"
