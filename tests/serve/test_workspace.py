"""In a workspace the terminal and the suite's tools work as on a learner's
own machine: its size, its colours, the keys that signal a program, gdb's
lesson, memcheck, the crash trap's hand-off to gdb, a long paste (the
windows: test_browser.py)."""

import json

import pytest

from .conftest import run

# what the learner types -> what the terminal must show
TOOLS = {
    "gdb's lesson": ("./lab gdb --batch basenamer 2>&1 | grep 'name = argv'", "name = argv[0] + "),
    "memcheck": ("./lab memcheck blockrot-r1 2>&1 | grep 'definitely lost:'",
                 "definitely lost: 10 bytes in 1 blocks"),
}


@pytest.fixture(scope="module")
def learner(server):
    learner = server.learner("Tess Tools")
    run(learner.sign_in())
    return learner


@pytest.mark.parametrize("tool", TOOLS)
def test_a_tool_in_the_workspace(learner, tool):
    typed, shows = TOOLS[tool]

    async def use():
        async with learner.terminal() as t:
            return await t.run(typed, timeout=120)
    assert shows in run(use())


# a key typed while a program runs -> what the shell says after it
KEYS = {"Ctrl-C": (b"\x03", "status=130"), "Ctrl-\\": (b"\x1c", "status=131"),
        "Ctrl-Z": (b"\x1a", "Stopped")}


@pytest.mark.parametrize("key", KEYS)
def test_a_key_that_signals_the_program(learner, key):
    typed, shows = KEYS[key]

    async def press():
        async with learner.terminal() as t:
            since = len(t.out)  # (the program says when it runs: then it has the terminal)
            await t.ws.send_bytes(b"sh -c 'echo sleep''ing; exec sleep 100'\r")
            await t.until("^sleeping$", 10, since)
            await t.ws.send_bytes(typed)
            await t.until(r"\$ $", 10, since)
            return await t.run("echo status=$?; jobs; kill -9 %1 2>/dev/null")
    assert shows in run(press())


def test_the_terminals_size_and_colours(learner):
    async def look():
        async with learner.terminal() as t:
            await t.ws.send_str(json.dumps({"type": "resize", "rows": 33, "cols": 111}))
            return await t.run("stty size; tput colors")
    shown = run(look()).split("\n")  # (maybe with news of a job killed before)
    assert "33 111" in shown and "256" in shown, shown


def test_the_crash_trap_hands_itself_to_gdb(learner):
    async def hand_off():
        async with learner.terminal() as t:
            await t.ws.send_bytes(b"./lab run snagbox -jit\r")
            await t.until("jit debug handler registered", 30)
            await t.ws.send_bytes(b"\x1c")  # Ctrl-\, as the terminal's quit key
            await t.until(r"\(gdb\) $", 60)
            since = len(t.out)
            await t.ws.send_bytes(b"bt\r")
            shown = await t.until(r"\(gdb\) $", 30, since)
            await t.ws.send_bytes(b"kill\ry\rquit\r")
            await t.until(r"^learner@lab.*\$ $", 30)
            return shown
    assert "in crash_handler (sig=3)" in run(hand_off())


def test_a_paste_larger_than_the_terminals_buffers_arrives_whole(learner):
    lines = b"".join(b"%05d %s\r" % (n, b"x" * 44) for n in range(2000))  # 100 kB

    async def paste():
        async with learner.terminal() as t:
            since = len(t.out)
            await t.ws.send_bytes(b"sh -c 'echo read''ing; exec cat > /tmp/pasted'\r")
            await t.until("^reading$", 10, since)
            for at in range(0, len(lines), 50000):  # (a message is 64 KiB at most)
                await t.ws.send_bytes(lines[at:at + 50000])
            await t.ws.send_bytes(b"\x04")
            return await t.run("wc -l < /tmp/pasted; tail -n 1 /tmp/pasted", 60)
    assert run(paste()).split()[:2] == ["2000", "01999"]
