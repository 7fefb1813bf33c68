# shellcheck shell=bash
# launch/samples.bash -- the deliverables, and the commands that build and
# examine them: ./lab build, run, gdb, memcheck, shell, xshell and shot.
#
# Takes, from lab: top, build, bin, reap, command, argv, say, die, and from
# launch/route.bash own_root, use_guest, here_or_guest and launch; cmd_setup
# (setup/commands.bash). Gives lab deliverables, gui_samples, field, built,
# is_built, is_i386, is_gui, build_all, build_only and the cmd_ functions above.

[[ -n ${top:-} ]] || { echo "launch/samples.bash: source it from lab" >&2; exit 1; }
: "${build:?}" "${bin:?}" "${reap:?}" "${command-}" "${argv[*]-}"

# name|processor|gdb lesson|what it shows
deliverables=(
  "snagbox-r1|i386|crashtrap/snagbox.gdb|crash trap, revision 1: banner, file id, wait for a key"
  "snagbox-r2|i386|crashtrap/snagbox.gdb|crash trap, revision 2: -jit hands a fatal signal to gdb"
  "snagbox64.o|x86-64|crashtrap/snagbox64.gdb|crash trap for x86-64: relocatable object to link with your md5"
  "snagbox|i386|crashtrap/snagbox.gdb|crash trap, revision 4: -jit hand-off to gdb, usage for -h"
  "blockrot-r1|i386|heap/blockrot.gdb|heap misuse, smaller revision: a 10-byte block filled and kept"
  "blockrot|i386|heap/blockrot.gdb|heap misuse: allocator statistics before and after malloc(10)"
  "blockrot64|x86-64|heap/blockrot.gdb|heap misuse: the same for x86-64"
  "arenascope|i386|heap/arenascope.gdb|heap self-dump: the allocator's header words around three blocks"
  "basenamer|i386|pointer/basenamer.gdb|program name: the base name of argv[0]"
  "plainwin|i386|gui/plainwin.gdb|GTK+ 2: an empty window"
  "wavebutton|i386|gui/wavebutton.gdb|GTK+ 2: a window with a Hello World button"
  "rowswap|i386|gui/rowswap.gdb|GTK+ 2: a list, its selection, and a frame that takes the selected item"
)
gui_samples=(plainwin wavebutton rowswap)

# build_all: everything, or only the build's targets in build_only (./lab
# measure names those that its part runs)
build_only=()
build_all() {
  cd "$top" || die "cannot enter $top"
  mkdir -p "$build"
  exec 7>"$build/.lock" # one build at a time, for two commands started at once
  flock 7
  [[ -f $build/CMakeCache.txt ]] || cmake --preset default >/dev/null
  local only=()
  ((${#build_only[@]} == 0)) || only=(--target "${build_only[@]}")
  cmake --build --preset default "${only[@]}" >/dev/null ||
    { cmake --build --preset default "${only[@]}" -j1 2>&1 | tail -n 40; die "build failed"; }
  exec 7>&-
}

cmd_build() {
  [[ ${LAB_IN_GUEST:-} == host ]] && return 0 # built on the host
  # the tests of samples that --both runs on the guest's own root: built by this host too
  [[ ${LAB_IN_GUEST:-} == own && -n ${LAB_HOST_BUILT:-} ]] && return 0
  cmd_setup
  # where the guest has a root of its own, the build happens there
  if own_root; then [[ $command == build ]] && here_or_guest; return 0; fi
  build_all
}

# field NAME N: field N (1-based) of NAME's row in the deliverables table
field() {
  local d
  for d in "${deliverables[@]}"; do
    [[ ${d%%|*} == "$1" ]] && { cut -d'|' -f"$2" <<<"$d"; return 0; }
  done
  die "$1: not a deliverable (see ./lab help)"
}

# built NAME: make sure NAME exists in build/bin (on the guest's own root,
# the guest does)
built() {
  field "$1" 1 >/dev/null
  is_built "$1" || own_root || cmd_build
}

is_built() { [[ -e $bin/$1 && -e $reap ]]; }

is_i386() { [[ $(field "$1" 2) == i386 ]]; }

is_gui() { [[ " ${gui_samples[*]} " == *" $1 "* ]]; }

cmd_run() {
  [[ $# -ge 1 ]] || die "usage: ./lab run NAME [ARGS...]"
  local name=$1
  shift
  built "$name"
  [[ $name == *.o ]] && die "$name is an object file: link it with an md5 module of yours"
  # the shell comes back when the sample and all it started (the hand-off's
  # gdb) have ended, with the sample's own status
  launch "$name" "$reap" "$bin/$name" "$@"
}

cmd_gdb() {
  local batch=()
  [[ ${1:-} == --batch ]] && { batch=(-batch); shift; }
  [[ $# -ge 1 ]] || die "usage: ./lab gdb [--batch] NAME [ARGS...]"
  local name=$1 lesson
  shift
  built "$name"
  lesson=$top/$(field "$name" 3)
  if [[ ${#batch[@]} -gt 0 ]] && is_gui "$name"; then
    die "$name waits for you at its window: run ./lab gdb $name without --batch"
  fi
  # The lesson's runs read no key from the terminal in batch mode.
  if [[ ${#batch[@]} -gt 0 ]]; then exec </dev/null; fi
  # the lesson, stop by stop (course/lesson.py); --batch: every stop with its reading
  local all=""
  [[ ${#batch[@]} -eq 0 ]] || all="--all "
  launch "$name" env -u DEBUGINFOD_URLS gdb -q -nx "${batch[@]}" -x "$top/course/lesson.py" \
    -ex "lesson $all$lesson" --args "$bin/$name" "$@"
}

cmd_memcheck() {
  [[ $# -ge 1 ]] || die "usage: ./lab memcheck NAME [ARGS...]"
  local name=$1
  shift
  built "$name"
  [[ $name == *.o ]] && die "$name is an object file: there is nothing to run"
  launch "$name" valgrind --tool=memcheck --leak-check=full --show-leak-kinds=all \
    --track-origins=yes "$bin/$name" "$@"
}

# An interactive shell with the deliverables on its search path: in the
# guest where this kernel runs no i386 program, so that they can be run by
# hand there (many commands for one boot), and here a plain one. It reads
# your ~/.bashrc, then names itself in its prompt.
cmd_shell() {
  (($# == 0)) || die "usage: ./lab shell"
  cmd_build
  local where=""
  use_guest && where=" guest"
  # shellcheck disable=SC2016 # for that shell to expand
  printf '%s\n' '[[ ! -f ~/.bashrc ]] || . ~/.bashrc' "PATH=${bin@Q}:\$PATH" \
    "PS1=\"(lab$where) \${PS1:-\\w\\\$ }\"" >"$build/shellrc"
  launch "" bash --rcfile "$build/shellrc" -i
}

# A shell (or COMMAND) with a display of its own, for the windows where
# there is no display: gui/xshell, in the guest where i386 programs run there.
cmd_xshell() {
  cmd_build
  here_or_guest
  exec "$top/gui/xshell" "$build" "$@"
}

cmd_shot() {
  [[ $# -eq 1 ]] || die "usage: ./lab shot NAME|all"
  local names=("$1")
  [[ $1 == all ]] && names=("${gui_samples[@]}")
  local name
  for name in "${names[@]}"; do
    is_gui "$name" || die "$name: not a GUI sample (${gui_samples[*]})"
    built "$name"
  done
  here_or_guest
  "$top/tour/shot.sh" "$bin" "${names[@]}"
}
