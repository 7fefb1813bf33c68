#!/usr/bin/env bash
# Tour stop: the program-name sample, run once; its questions are the
# worksheet's (pointer/worksheet.md).
set -euo pipefail
here=$(dirname "${BASH_SOURCE[0]}")
# shellcheck source=tour/common.sh
source "$here/common.sh"

heading "The program name: basenamer"
note "basenamer prints its own name: the part of argv[0] after the last slash."
printf '\n$ %s\n' "$bin/basenamer"
"$bin/basenamer" | sed 's/^/  | /'
note "argv[0] is whatever the program's starter put there. Question P1 asks about"
note "this name; P2 and P3 start basenamer other ways and ask what it prints then."
note "Worksheet: pointer/worksheet.md. Lesson: ./lab gdb basenamer."
