#!/usr/bin/env bash
# Builds the module and the host, then loads the module as the controller
# does and runs the default engine scenario. Arguments go to the host (try
# --help); relative paths in them are taken from the caller's folder.
# JEQ_HOST_EXE=PATH runs that host instead, without installing or building.
set -euo pipefail
# shellcheck source=scripts/lib.sh
source "$(dirname "$0")/lib.sh"

host="$(jeq_host)"
exec "$host" "$@"
