# shellcheck shell=bash
# tour/commands.bash -- ./lab tour: the tour's stops (tour/NAME.sh), here or
# in the guest.
#
# Takes, from lab: top, bin, say, die, cmd_build, use_guest, here_or_guest,
# decided and guest_reason. Gives lab stops, cmd_tour and guests_at_once.

[[ -n ${top:-} ]] || { echo "tour/commands.bash: source it from lab" >&2; exit 1; }
: "${bin:?}" "${decided-}" "${guest_reason-}"

# The tour's stops, in the worksheets' order: tour/NAME.sh
stops=(pointer heap crashtrap gui)

# ./lab tour [STOP...]: the tour's stops, or those named, in order. Where
# two guests fit on this machine at once (vm/guest --describe), the windows'
# stop, the longest, runs in a guest of its own beside the others, and its
# output follows theirs.
cmd_tour() {
  local stop chosen=("${stops[@]}")
  export LAB_GUEST_IDLE=0 # (its guests: one each, and none stays)
  for stop in "$@"; do
    [[ " ${stops[*]} " == *" $stop "* ]] || die "no tour stop '$stop' (${stops[*]})"
  done
  (($# == 0)) || chosen=("$@")
  cmd_build
  (($# > 0)) || [[ -n ${LAB_IN_GUEST:-} ]] ||
    say "The tour: each sample at work, in the worksheets' order. It shows what to look at;
the worksheets ask the questions, and the answers are yours to find."
  if use_guest && ((${#chosen[@]} > 1)) && [[ " ${chosen[*]} " == *" gui "* ]] &&
    (($(guests_at_once) > 1)); then
    local beside status=0
    beside=$(mktemp -d /tmp/lab-tour.XXXXXX)
    say "lab: $guest_reason: the tour runs in two qemu guests side by side (vm/guest)" >&2
    # on the guest's own root, built first in one guest: two guests' builds
    # of one build/ would run at once (a lock is each guest's own over 9p)
    if [[ $decided == own ]]; then "$top/vm/guest" "$top/lab" build || return; fi
    local others=()
    for stop in "${chosen[@]}"; do [[ $stop == gui ]] || others+=("$stop"); done
    "$top/vm/guest" "$top/lab" tour gui </dev/null >"$beside/gui" 2>&1 &
    "$top/vm/guest" "$top/lab" tour "${others[@]}" || status=$?
    wait $! || status=$?
    cat "$beside/gui"
    rm -rf "$beside"
    return "$status"
  fi
  here_or_guest
  for stop in "${chosen[@]}"; do
    env -u DEBUGINFOD_URLS "$top/tour/$stop.sh" "$bin"
  done
}

# guests_at_once: how many guests this machine runs side by side, as
# vm/guest tells it (its processors and memory)
guests_at_once() { "$top/vm/guest" --describe | sed -n 's/^at_once=//p'; }
