#!/usr/bin/env bash
# Builds the module and the host, then loads the module as the controller
# does and runs the default engine scenario. Arguments go to the host (try
# --help); relative paths in them are taken from the caller's folder.
# JEQ_HOST_EXE=PATH runs that host instead, without installing or building.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"

host="${JEQ_HOST_EXE:-}"
if [ -z "$host" ]; then
  (
    cd "$root"
    scripts/install-deps.sh
    cmake --preset default >/dev/null
    cmake --build --preset default --target jeq-host -j "$(nproc)"
  ) >&2
  host="$root/build/default/host/jeq-host"
fi
exec "$host" "$@"
