# shellcheck shell=bash
# What the deploy scripts that install or start something share, sourced by
# them: fail, and the traps that run the caller's cleanup on every way out.

# fail MESSAGE...: prints "FAIL MESSAGE" on stderr and exits 1.
fail() {
  echo "FAIL $*" >&2
  exit 1
}

# jeq_on_exit FUNCTION: runs FUNCTION when the script exits, and turns an
# interrupt or a termination into an exit (130, 143) so that it runs then too.
jeq_on_exit() {
  # The function's name, set now.
  # shellcheck disable=SC2064
  trap "$1" EXIT
  trap 'exit 130' INT
  trap 'exit 143' TERM
}
