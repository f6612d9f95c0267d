# shellcheck shell=bash
# The steps the scripts share, sourced by them: where the tree is, its
# packages, and configuring and building a preset. Each step runs in the
# tree's root and leaves the caller's folder as it was.

# The tree's root folder.
jeq_root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"

# jeq_install_deps [GROUP...]: installs what the scripts need, and GROUP's
# packages beside (scripts/install-deps.sh). GROUP is optional.
# shellcheck disable=SC2120
jeq_install_deps() {
  "$jeq_root/scripts/install-deps.sh" "$@"
}

# jeq_configure PRESET: configures PRESET; only its errors are shown.
jeq_configure() {
  (cd "$jeq_root" && cmake --preset "$1" >/dev/null)
}

# jeq_build PRESET [TARGET...]: configures and builds PRESET, only TARGETs
# when given, on every CPU the caller may use.
jeq_build() {
  local preset=$1
  shift
  local targets=()
  if [ $# -gt 0 ]; then
    targets=(--target "$@")
  fi
  jeq_configure "$preset" &&
    (cd "$jeq_root" && cmake --build --preset "$preset" "${targets[@]}" -j "$(nproc)")
}

# jeq_host: prints the jeq-host to run: JEQ_HOST_EXE when set, else the
# default preset's, installed for and built first with their output on
# stderr, so that the caller's stdout carries its results alone.
jeq_host() {
  if [ -n "${JEQ_HOST_EXE:-}" ]; then
    printf '%s\n' "$JEQ_HOST_EXE"
    return
  fi
  { jeq_install_deps && jeq_build default jeq-host; } >&2 || return
  printf '%s\n' "$jeq_root/build/default/host/jeq-host"
}
