# shellcheck shell=bash
# launch/route.bash -- where each of lab's commands runs: here, or in the
# qemu guest of vm/guest (on this host's root or on a root of its own), and
# the hand-over to it.
#
# Takes, from lab: top, build, bin, command, argv, say, die, and build_all,
# is_built, is_i386 and is_gui (launch/samples.bash). Gives lab route,
# decided, guest_reason, guest_forbidden, probe, own_root_record,
# apt_reason, no_debian_reason, debian_tools, use_guest, own_root,
# here_or_guest and launch.

[[ -n ${top:-} ]] || { echo "launch/route.bash: source it from lab" >&2; exit 1; }
: "${build:?}" "${bin:?}" "${command-}" "${argv[*]-}"

# --- where each command runs: the one place that decides ---------------------
#
# decided is where i386 programs run, and guest_reason why, for lab's first
# line where it is not here:
#   here  on this kernel;
#   host  inside a small qemu guest (vm/guest) whose kernel runs them, on
#         this host's root: the same ./lab command goes on there, after the
#         host has built everything;
#   own   inside that guest on a root of its own, made from Debian's amd64
#         packages by ./lab setup: every command but setup runs there, the
#         build included.
# The first of these that applies decides:
#   - inside the guest (LAB_IN_GUEST): here;
#   - LAB_GUEST_ROOT=own or host: that root;
#   - a processor that is not x86-64 (an arm64 machine, say): own;
#   - this host's apt cannot give the suite's i386 packages: own. ./lab setup
#     finds this (setup/packages.bash) and keeps the reason in build/ for the
#     commands after it; each setup tries the host again first;
#   - LAB_GUEST=1: host; LAB_GUEST=0: here;
#   - the i386 probe: here where it runs, host where this kernel refuses it
#     ("Exec format error").
# LAB_GUEST=0 forbids the guest: where nothing else would do, one line.
#
# What lab hands to itself across the guest, in the environment: LAB_IN_GUEST
# (set by vm/guest: the root the guest runs on, host or own), LAB_GUEST_ROOT
# (the root decided, which vm/guest boots), LAB_HOST_BUILT (the samples were
# built on the host: the guest builds nothing), LAB_GUEST_TESTS (run the
# guest's own tests) and LAB_GUEST_ROOTS_TRIED (the roots that --both tries).

probe=$build/vm/i386-probe
own_root_record=$build/own-root
# shellcheck disable=SC2034 # (setup/commands.bash says it)
apt_reason="this host's apt cannot give the suite's i386 packages"
no_debian_reason="this host has no Debian package tools (apt-get, dpkg-query)"
# debian_tools: true where this host installs with Debian's package tools
debian_tools() { command -v apt-get >/dev/null && command -v dpkg-query >/dev/null; }
decided="" guest_reason="" guest_forbidden=""

# route [--no-probe]: sets decided and guest_reason. With --no-probe, where
# only the probe can tell (it needs the build), decided is left at "probe".
route() {
  [[ -z $decided || ($decided == probe && ${1:-} != --no-probe) ]] || return 0
  if [[ -z $decided ]]; then
    local machine
    machine=$(uname -m)
    decided=probe
    if [[ -n ${LAB_IN_GUEST:-} ]]; then
      decided=here
      return 0
    fi
    case ${LAB_GUEST_ROOT:-} in
      own) decided=own guest_reason="LAB_GUEST_ROOT=own" ;;
      host)
        [[ $machine == x86_64 ]] ||
          die "LAB_GUEST_ROOT=host: this $machine machine's root holds no x86 programs (unset it)"
        decided=host guest_reason="LAB_GUEST_ROOT=host" ;;
      "")
        if [[ $machine != x86_64 ]]; then
          decided=own guest_reason="this $machine machine runs no x86 programs"
        elif ! debian_tools; then
          decided=own guest_reason=$no_debian_reason
        elif [[ ${command:-} != setup && -s $own_root_record ]]; then
          decided=own guest_reason=$(<"$own_root_record")
        fi ;;
      *) die "LAB_GUEST_ROOT is own or host, not '$LAB_GUEST_ROOT'" ;;
    esac
    if [[ $decided == probe ]]; then
      case ${LAB_GUEST:-} in
        1) decided=host guest_reason="LAB_GUEST=1" ;;
        0) decided=here guest_forbidden=yes ;;
        "") ;;
        *) die "LAB_GUEST is 1 (the guest) or 0 (here), not '$LAB_GUEST'" ;;
      esac
    elif [[ ${LAB_GUEST:-} == 0 ]]; then
      die "LAB_GUEST=0 forbids the guest, and nothing else will do: $guest_reason"
    fi
  fi
  if [[ $decided == probe && ${1:-} != --no-probe ]]; then
    [[ -x $probe ]] || build_all
    local status=0
    "$probe" 2>/dev/null || status=$?
    case $status in
      0) decided=here ;;
      126) decided=host guest_reason="this kernel cannot run i386 programs (Exec format error)" ;;
      *) die "the i386 probe ended with status $status: is libc6:i386 installed? (./lab setup)" ;;
    esac
  fi
  [[ $decided == host || $decided == own ]] && export LAB_GUEST_ROOT=$decided
  return 0
}

# use_guest: true where i386 programs run in the guest (building the probe
# where only it can tell)
use_guest() { route; [[ $decided == host || $decided == own ]]; }

# own_root: true where the guest boots its own root, and everything runs
# there (known before anything is installed or built)
own_root() { route --no-probe; [[ $decided == own ]]; }

# here_or_guest: from this point on the command (test, tour, shot) runs i386
# programs; where they do not run here, the same ./lab command goes on inside
# the guest. The tour and shot keep an X server of their own there.
here_or_guest() {
  use_guest || return 0
  say "lab: $guest_reason: running './lab $command' in a qemu guest (vm/guest)" >&2
  exec "$top/vm/guest" "$top/lab" "$command" "${argv[@]}"
}

# launch NAME COMMAND...: the last step of run, gdb, memcheck and shell:
# COMMAND, which runs the deliverable NAME (none: the shell), in place of lab:
# here, or in the guest where NAME is an i386 program that this kernel does
# not run (a GUI sample's window comes to this display from there). On the
# guest's own root, where NAME is not built yet, the guest builds it: there
# the same ./lab command goes on.
launch() {
  local name=$1 display=() where=""
  shift
  if use_guest && { [[ -z $name || $decided == own ]] || is_i386 "$name"; }; then
    if [[ -n $name ]] && is_gui "$name"; then
      [[ -n ${DISPLAY:-} ]] ||
        die "DISPLAY is not set: $name has no display to open its window on (./lab shot $name takes a picture of it without one)"
      display=(--display) where="; its window on your display $DISPLAY"
    fi
    say "lab: $guest_reason: running './lab $command' in a qemu guest (vm/guest)$where" >&2
    [[ -z $name ]] || is_built "$name" || set -- "$top/lab" "$command" "${argv[@]}"
    exec "$top/vm/guest" "${display[@]}" "$@"
  fi
  if [[ -n $guest_forbidden && -n $name ]] && is_i386 "$name"; then
    local status=0
    "$probe" 2>/dev/null || status=$?
    if ((status == 126)); then
      say "lab: LAB_GUEST=0 forbids the guest, and this kernel cannot run i386 programs (Exec format error)" >&2
      exit 126
    fi
  fi
  exec "$@"
}
