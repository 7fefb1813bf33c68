#!/usr/bin/env bash
# Tour stop: the crash-trap revisions, run plainly, the object file, and one
# real hand-off to gdb at a terminal (tmux), left at gdb's first prompt: what
# gdb shows there is the worksheet's to ask (crashtrap/worksheet.md).
set -euo pipefail
here=$(dirname "${BASH_SOURCE[0]}")
# shellcheck source=tour/common.sh
source "$here/common.sh"

heading "The crash trap: snagbox-r1, snagbox-r2, snagbox, snagbox64.o"
note "One source, crashtrap/snagbox.cpp, built four ways by the preprocessor."
note "Each revision computes a file id and waits for a key, then ends:"
show $'a\n' snagbox-r1
show $'a\n' snagbox-r2
show $'a\n' snagbox
note "Question C1 asks what becomes of the key; C2 which arguments print the usage"
note "text, and crashtrap/revisions.sh shows what each revision changed."
note "snagbox64.o is the crash trap for x86-64, compiled but not linked: an object"
note "file, with nothing to run yet."
printf '\n$ readelf -h %s\n' "$bin/snagbox64.o"
readelf -h "$bin/snagbox64.o" | grep -E '^ *(Class|Type|Machine):' | sed 's/^ */  | /'
note "The second sitting reads it with nm, objdump and ./lab gdb snagbox64.o."

heading "The crash trap: the hand-off to gdb, at a terminal"
note "With -jit, snagbox installs a handler for fatal signals. Start it at a"
note "terminal (./lab run snagbox -jit) and press Ctrl-\\ (the quit key) while it"
note "waits: the handler starts gdb, attached to the program. Here, in a terminal"
note "of the tour's own:"
sock="lab-tour-$$"
tmux=(tmux -L "$sock" -f /dev/null)
trap '"${tmux[@]}" kill-server 2>/dev/null || true' EXIT
# the program and its argument apart: tmux then starts it with no shell, which
# would split a path with blanks
"${tmux[@]}" new-session -d -x 110 -y 60 "$bin/snagbox" -jit
"${tmux[@]}" set-option -t 0 remain-on-exit on >/dev/null

screen() { "${tmux[@]}" capture-pane -p -t 0 2>/dev/null || true; }
wait_screen() { # wait_screen TEXT SECONDS
  local i
  for ((i = 0; i < $2 * 20; i++)); do
    screen | grep -qF -- "$1" && return 0
    sleep 0.05
  done
  printf 'lab tour: "%s" did not appear\n' "$1" >&2
  screen >&2
  return 1
}

wait_screen "jit debug handler registered" 10
"${tmux[@]}" send-keys -t 0 "C-\\"
wait_screen "(gdb)" 60
screen | grep -v -E '^$|^(Copyright|License|This is free|There is NO|Type "show|This GDB|Find the GDB|<http|For help|Type "apropos|For bug)' |
  sed 's/^/  | /'
note "gdb has stopped the program where it was. Questions C4 and C5 ask what bt"
note "shows here, and what the handler wrote just before gdb's first line."
note "To leave it: kill, y, then quit."
"${tmux[@]}" send-keys -t 0 kill Enter
wait_screen "(y or n)" 10
"${tmux[@]}" send-keys -t 0 y Enter
wait_screen "Pane is dead" 10 || true
note "Worksheet: crashtrap/worksheet.md. Lessons: ./lab gdb snagbox -jit, and"
note "./lab gdb snagbox64.o."
