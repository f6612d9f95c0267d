#!/usr/bin/env bash
# Builds the module and the host, then loads the module as the controller
# does and runs the default engine scenario. Arguments go to the host
# (try --help).
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh

cmake --preset default >/dev/null
cmake --build --preset default --target jeq-host -j "$(nproc)"
exec build/default/host/jeq-host "$@"
