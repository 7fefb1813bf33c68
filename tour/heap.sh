#!/usr/bin/env bash
# Tour stop: the heap samples, run plainly; what their numbers mean is the
# worksheet's to ask (heap/worksheet.md).
set -euo pipefail
here=$(dirname "${BASH_SOURCE[0]}")
# shellcheck source=tour/common.sh
source "$here/common.sh"

heading "The heap: blockrot, blockrot64, blockrot-r1"
note "blockrot prints the C library allocator's statistics (mallinfo) twice:"
note "before and after it takes one 10-byte block. Then it fills the block and"
note "gives it back."
show '' blockrot
note "Compare the two reports: questions B1 and B2 ask what each counts, and what"
note "changed, byte by byte. blockrot64 is the same program for x86-64."
note "blockrot-r1, the first revision, takes the block and keeps it:"
show '' blockrot-r1
note "Question B5 has memcheck find what it kept (./lab memcheck blockrot-r1)."
note "Worksheet: heap/worksheet.md, first sitting. Lesson: ./lab gdb blockrot."

heading "The heap: arenascope"
note "arenascope takes three blocks (256, 512 and 1024 bytes) and prints the two"
note "words that the allocator keeps just before each, read from its own heap;"
note "then it follows the size words to the chunk after buf3 (top), and past it."
show '' arenascope
note "Questions A1 to A4 take these words apart: sizes, flag bits, and who took"
note "the chunk after buf3. Worksheet: heap/worksheet.md, second sitting."
note "Lesson: ./lab gdb arenascope."
