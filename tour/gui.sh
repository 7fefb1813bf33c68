#!/usr/bin/env bash
# Tour stop: the three GTK+ 2 windows, each opened and used once as a person
# would, with a screenshot of each in build/shots/; closing them and what
# follows is the worksheet's to ask (gui/worksheet.md).
set -euo pipefail
here=$(dirname "${BASH_SOURCE[0]}")
# shellcheck source=tour/common.sh
source "$here/common.sh"
# shellcheck source=tour/xsession.sh
source "$here/xsession.sh"

shots=$bin/../shots
# the tree-dump module: where the tour clicks, it finds the list's rows and
# the button as window and the tests do, from the widget tree
treedump=$bin/../gui/treedump.so
log=$(mktemp "${TMPDIR:-/tmp}/lab-gui.XXXXXX")
errlog=$(mktemp "${TMPDIR:-/tmp}/lab-gui-err.XXXXXX")
app=""
cleanup() {
  [[ -n $app ]] && kill "$app" 2>/dev/null
  x_stop
  rm -f "$log" "$errlog"
}
trap cleanup EXIT

# launch NAME: start a sample with its output in $log, its standard error in
# $errlog, the tree-dump module loaded; sets app and win
launch() {
  : >"$log"
  : >"$errlog"
  GTK_MODULES=$treedump "$bin/$1" >"$log" 2>"$errlog" &
  app=$!
  win=$(x_window "$app")
}
# what the sample wrote, the tree dumps left out
printed() { { cat "$log"; grep -v '^treedump: ' "$errlog" || true; } | sed 's/^/  | /'; }

# row_y LABEL: the height of the list's row with that label in the window
row_y() {
  local kind y text
  while read -r kind _ y _ text; do
    [[ $kind == item && ${text%%|*} == "$1" ]] && { printf '%s\n' "$y"; return 0; }
  done < <(x_dump "$win" "$errlog")
  printf 'lab tour: no row "%s" in the list\n' "$1" >&2
  return 1
}

# click_row LABEL [BUTTON]: a click in the middle of that row, left of any
# scroll bar
click_row() { x_click "$win" 100 "$(row_y "$1")" "${2:-1}"; }
# ended: wait for the sample to end; its status is left to the worksheet,
# which asks for it
ended() {
  wait "$app" || true
  app=""
}

x_start
heading "The windows: plainwin"
note "Three GTK+ 2 programs, each with a window. plainwin's is empty: the tour"
note "opens it and takes its picture (build/shots/plainwin.png)."
launch plainwin
x_shot "$win" "$shots/plainwin.png"
note "Question W1 asks its size, W2 what closing it does to the program. The tour"
note "ends it from outside (kill)."
kill -TERM "$app"
ended

heading "The windows: wavebutton"
launch wavebutton
x_shot "$win" "$shots/wavebutton.png"
note "One button fills the window (build/shots/wavebutton.png). A click on it:"
eval "$(xdotool getwindowgeometry --shell "$win")"
x_click "$win" $((WIDTH / 2)) $((HEIGHT / 2))
x_wait 5 grep -q 'Hello World' "$log"
printed
ended
note "Question W3 asks what closing its window does, and what the click does."

heading "The windows: rowswap"
launch rowswap
note "A list of items, and a frame named Prison. A click on item 3 selects it,"
note "and the program reports its selection (build/shots/rowswap.png):"
click_row "ListItemContainer with Label #3"
x_wait 5 grep -q 'Label #3' "$log"
x_shot "$win" "$shots/rowswap.png"
printed
note "Question W4 asks what other items say of themselves; W5 and W6 move the"
note "selected item into the Prison frame."
read -r _ x y < <(x_dump "$win" "$errlog" | grep '^button ')
x_click "$win" "$x" "$y" # the Close button
ended
note "Worksheet: gui/worksheet.md (without a display: ./lab xshell). Lessons:"
note "./lab gdb plainwin, ./lab gdb wavebutton, ./lab gdb rowswap."
