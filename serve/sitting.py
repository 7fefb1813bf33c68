"""serve/sitting.py -- what a simulated learner does at the terminal (for
serve/load.py): the heap's first sitting (heap/worksheet.md, part 1: the
runs, the gdb lesson's commands, memcheck, answers checked), typed a key
at a time at a learner's pace; the chatter of the hog test (lines typed,
nothing run that costs); and the hog itself (a fork bomb and a memory hog in
one workspace; tests/serve/test_isolation.py runs it too).

Takes a Terminal (serve/client.py) and a Pace. Gives SITTING, Pace, sit(),
chatter(), start_hog(), stop_hog() and the kinds of time a sitting records
(KINDS).

Every key's echo is timed (from the key sent to the first output after it);
each command from its Enter: an answer checked to its verdict line, the
others to their prompt. The answers are a learner's guesses, right or not:
./lab check takes as long either way.
"""

import random
import time
from dataclasses import dataclass

from client import PROMPT

GDB = r"\(gdb\) $"
YN = r"\(y or n\) $"
KINDS = {"echo": "keystroke echo", "check": "./lab check, Enter to its verdict",
         "lesson": "./lab gdb blockrot, Enter to its first stop",
         "gdb": "a command at the lesson's prompt", "memcheck": "./lab memcheck, Enter to the prompt",
         "run": "./lab run, Enter to the prompt", "start": "a workspace's start, to its prompt"}


@dataclass(frozen=True)
class Step:
    think: float  # the reading and thinking before it (its share of the sitting)
    typed: str
    kind: str
    until: str = PROMPT


def lesson(*commands):
    return [Step(2, c, "gdb", GDB) for c in commands]


def check(part, answer, think=3):
    return Step(think, f"./lab check {part} {answer}", "check")


SITTING = (
    Step(10, "./lab run blockrot | cat", "run"),  # (blockrot.cpp and the questions read)
    Step(3, "./lab run blockrot", "run"),
    check("B1a", 3), check("B2a", 1600), check("B2b", 2000, 2),
    Step(4, "./lab gdb blockrot", "lesson", GDB),
    *lesson("explain", "print stdout->_IO_buf_end - stdout->_IO_buf_base",
            "print/x ((unsigned long *) tcache)[-1]", "onward", "print p",
            "print/x ((unsigned long *) p)[-1]", "x/4xw p - 8", "explain", "onward",
            "x/2xw p", "print/x (unsigned long) p >> 12", "explain", "onward"),
    Step(1, "quit", "gdb", YN), Step(0.2, "y", "gdb"),
    check("B2a", 1464, 4), check("B2d", 392), check("B3a", 16), check("B4a", 1),
    Step(4, "./lab memcheck blockrot", "memcheck"), check("B5a", 2), check("B5b", 1034, 2),
    Step(3, "./lab memcheck blockrot-r1", "memcheck"), check("B5e", 12), check("B5f", 64),
    Step(2, "./lab progress", "run"),
)
KEY_GAP = (0.12, 0.4)  # seconds between two keys: a learner who types and looks
IDLE_AFTER = 5.0  # the first reading lasts this at least: the display has started


class Pace:
    """Think times scaled so that a sitting takes about minutes (typing
    included); a random stream of its own for each learner."""

    def __init__(self, minutes, seed):
        self.rng = random.Random(seed)
        typing = sum(len(s.typed) + 1 for s in SITTING) * sum(KEY_GAP) / 2
        self.scale = max(minutes * 60 - typing, 0) / sum(s.think for s in SITTING)

    def think(self, step):
        return step.think * self.scale * self.rng.uniform(0.5, 1.5)

    def gap(self):
        return self.rng.uniform(*KEY_GAP)


async def type_line(t, text, pace, record, sleep):
    """text typed a key at a time, each echo timed; then Enter."""
    for char in text:
        record("echo", await t.key(char.encode()))
        await sleep(pace.gap())
    since = len(t.out)
    started = time.monotonic()
    await t.ws.send_bytes(b"\r")
    return since, started


async def do(t, step, pace, record, sleep):
    since, started = await type_line(t, step.typed, pace, record, sleep)
    if step.kind == "check":
        part = step.typed.split()[2]
        await t.until(f"^{part}: ", 600, since)
        record("check", time.monotonic() - started)
    await t.until(step.until, 600, since)
    if step.kind != "check":
        record(step.kind, time.monotonic() - started)


async def sit(t, pace, record, sleep, idle=None):
    """The heap's first sitting in terminal t; idle() is called once, after
    the first reading, before the first key."""
    for n, step in enumerate(SITTING):
        await sleep(max(pace.think(step), IDLE_AFTER if n == 0 else 0))
        if n == 0 and idle:
            idle()
        await do(t, step, pace, record, sleep)


async def chatter(t, pace, record, sleep, until):
    """Lines typed and sent (echo: nothing that costs), until time until."""
    while time.monotonic() < until:
        since, _ = await type_line(t, "echo a line typed to time its keys", pace, record, sleep)
        await t.until(PROMPT, 60, since)
        await sleep(pace.rng.uniform(0.5, 2.0))


HOG = (b"(while :; do python3 -c 'x = []\nwhile 1: x.append(bytearray(2**20))'; done &); "
       b"f() { f | f & }; f\r")
HOG_AT_LIMIT = "retry|Cannot fork|Resource temporarily"


async def start_hog(t):
    """A memory hog (again and again, as it is killed) and a fork bomb in
    t's workspace, once its fork bomb meets the workspace's limit."""
    await t.ws.send_bytes(HOG)
    await t.until(HOG_AT_LIMIT, 60)


async def stop_hog(t):
    """Every process of the workspace killed, its shell with them."""
    await t.ws.send_bytes(b"\x03kill -9 -1\r")

