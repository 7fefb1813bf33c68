# shellcheck shell=bash
# course/commands.bash -- the course's commands of ./lab: check, hint,
# progress and measure, around course/check.py (which holds what they do).
#
# Takes, from lab: top, python, command, cmd_build, build_only,
# here_or_guest, route, decided, guest_reason and probe. Gives
# lab cmd_check, cmd_hint, cmd_progress and cmd_measure. check, hint and
# progress run here, where the learner's record is kept; check asks `./lab
# measure` what the programs show, and measure runs where the samples run (in
# the guest where this kernel runs no i386 program, after the build).

[[ -n ${top:-} && -n ${python:-} ]] || { echo "course/commands.bash: source it from lab" >&2; exit 1; }

course() { LAB_TOP=$top exec "$python" "$top/course/check.py" "$@"; }

# shellcheck disable=SC2329 # lab calls each cmd_ function by name
cmd_check() { course check "$@"; }
# shellcheck disable=SC2329
cmd_hint() { course hint "$@"; }
# shellcheck disable=SC2329
cmd_progress() {
  # the record handed in says where the samples run: known without a build
  # where only the probe can tell and it is not built yet
  if [[ ${1:-} == --export ]]; then
    route --no-probe
    [[ ${decided:-} != probe || ! -x ${probe:-} ]] || route
    case ${decided:-} in
      here) export LAB_ROUTE="natively" ;;
      probe) export LAB_ROUTE="not known yet (nothing is built)" ;;
      *) export LAB_ROUTE="in a qemu guest (${guest_reason:-})" ;;
    esac
  fi
  course progress "$@"
}

# shellcheck disable=SC2329
cmd_measure() {
  # check says which of the build's targets the part runs (LAB_MEASURE_BUILDS,
  # a list, maybe empty): only those are brought up to date, or all of them
  if [[ -z ${LAB_MEASURE_BUILDS+set} ]]; then
    cmd_build >&2
  elif read -ra build_only <<<"$LAB_MEASURE_BUILDS" && ((${#build_only[@]})); then
    cmd_build >&2
  else
    cmd_setup >&2
  fi
  here_or_guest
  course measure "$@"
}
