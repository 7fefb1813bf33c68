# shellcheck shell=bash
# serve/commands.bash -- ./lab serve: the class server (serve/main.py), in
# the foreground, after the suite is set up and built.
#
# Takes, from lab: top, python, command, cmd_build, route, decided,
# guest_reason and die. Gives lab cmd_serve.

[[ -n ${top:-} && -n ${python:-} ]] || { echo "serve/commands.bash: source it from lab" >&2; exit 1; }

# shellcheck disable=SC2329 # lab calls each cmd_ function by name
cmd_serve() {
  case " $* " in
    *" -h "* | *" --help "*) exec "$python" "$top/serve/main.py" --help ;;
  esac
  [[ $(uname -m) == x86_64 ]] ||
    die "serve: a class is served from an x86-64 Linux machine; this one is $(uname -m) (docs/serve.md)"
  cmd_build
  route
  [[ ${decided:-} == here ]] ||
    die "serve: ${guest_reason:-}: a class is served only where the samples run natively (docs/serve.md)"
  LAB_TOP=$top exec "$python" "$top/serve/main.py" "$@"
}
