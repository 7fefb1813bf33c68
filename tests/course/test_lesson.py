"""The gdb lessons as a learner drives them at a terminal: whatever the learner
does at a stop (up, finish, next, a breakpoint of their own, Ctrl-C and a
click in ./lab xshell), `onward` reaches the next stop, and its text comes
there, once."""

import shutil

import pytest

from harness import ROOT, Terminal, wait_for

GUI = shutil.which("Xvfb") is None or shutil.which("wmctrl") is None
CLICK = 'shell window click "List Item with Label 7"'

# name, what starts it (in ./lab xshell: typed there), then (keys, what
# appears after them); the texts of the last step must appear exactly once
LESSONS = [
    ("basenamer", "basenamer", [("up", "#1 "), ("onward", "Back in main: name holds")]),
    ("basenamer-finish-next", "basenamer",
     [("finish", "Value returned"), ("next", 'puts("Demo'), ("onward", "Back in main: name holds"),
      ("next", 'printf("Name'), ("onward", 'argv[0] is "dir/"')]),
    ("basenamer-own-breakpoint", "basenamer",
     [("break main", "Breakpoint 1 at"), ("onward", "Back in main: name holds"),
      ("onward", 'argv[0] is "dir/"')]),
    ("blockrot", "blockrot", [("up", "Initial frame selected"), ("onward", "p is the block.")]),
    ("arenascope-next", "arenascope",
     [("up", "Initial frame selected"), ("next", 'printf("buf2'),
      ("onward", "the lesson starts it again"), ("", "$after3 is the chunk")]),
    ("snagbox", "snagbox -jit", [("up", "#1 "), ("onward", "crash_handler has caught it")]),
    ("snagbox64.o", "snagbox64.o", [("up", "No stack."), ("onward", "disassemble /s get_file_id")]),
    ("plainwin", "xshell plainwin", [("up", "#1 "), ("onward", "Now `continue`: the window")]),
    ("wavebutton", "xshell wavebutton",
     [("C-c", "waits for the program to reach delete_event"),
      ("shell window close wavebutton", "the close request waits until it runs again"),
      ("continue", "You are in delete_event."), ("up", "#1 "), ("onward", "Stop 2 of 2"),
      ("C-c", "waits for the program to reach hello"),
      ('shell window click "Hello World"', "the click waits until it runs again"),
      ("continue", "gdb stopped in the handler that the main loop called")]),
    ("rowswap", "xshell rowswap",
     [("C-c", "waits for the program to reach sigh_button_event"),
      ("explain", "Stop 1 is not reached yet"), (CLICK, "the click waits"),
      ("continue", "You are in sigh_button_event."), ("up", "#1 "),
      ("explain", "button 1 released")]),
]


def drive(term, keys, text):
    """Type keys (C-c: Ctrl-C), then wait for one more text on the screen."""
    seen = term.screen().count(text)
    if keys == "C-c":
        term.keys("C-c")
    elif keys:
        term.keys("-l", keys)
        term.keys("Enter")
    return wait_for(lambda: (s := term.screen()).count(text) > seen and s, timeout=60,
                    what=f"{text!r} after {keys!r}")


@pytest.mark.parametrize("name,start,steps", LESSONS, ids=[n for n, _, _ in LESSONS])
def test_onward_reaches_the_next_stop_whatever_the_learner_did(name, start, steps):
    in_xshell = start.startswith("xshell ")
    if in_xshell and GUI:
        pytest.skip("Xvfb or wmctrl is not installed")
    with Terminal("./lab xshell" if in_xshell else f"./lab gdb {start}", cwd=ROOT) as term:
        if in_xshell:
            term.shows("(lab xshell)", timeout=60)
            drive(term, f"./lab gdb {start.split()[1]}", "Stop 1 of")
            if name == "plainwin":
                term.shows("--- Your turn", timeout=60)
        else:
            term.shows("--- Your turn", timeout=60)
        for keys, text in steps:
            screen = drive(term, keys, text)
        last = steps[-1][1]
        assert screen.count(last) == 1, screen
        if not in_xshell:  # the stop's text came at its place, not before
            assert "Error" not in screen, screen
