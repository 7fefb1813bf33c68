# Shared by the tour's stops: headings, notes, and running a sample as a
# reader would. Takes the build's bin folder ($1 of the stop); gives heading,
# note, show and bin.
# shellcheck shell=bash

bin=${1:?usage: $0 BUILD_BIN_DIR}

heading() { printf '\n=== %s\n' "$*"; }
note() { printf '    %s\n' "$@"; }

# show KEYS NAME [ARGS...]: run a sample with KEYS on its standard input and
# print the command line and what the sample wrote. Its exit status is left
# to the worksheets, which ask for some.
show() {
  local keys=$1 out
  shift
  printf '\n$ %s' "$*"
  [[ -n $keys ]] && printf '   (typed: %q)' "$keys"
  printf '\n'
  out=$(printf '%s' "$keys" | "$bin/$1" "${@:2}") || true
  if [[ -n $out ]]; then printf '%s\n' "$out" | sed 's/^/  | /'; else printf '  (it prints nothing)\n'; fi
}
