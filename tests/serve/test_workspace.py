"""In a workspace the suite's tools work as on a learner's own machine:
gdb's lesson, memcheck, and the crash trap's hand-off to gdb at the terminal
(the windows: test_browser.py)."""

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
            await t.ws.send_bytes(b"cat > /tmp/pasted\r")
            await t.until("cat > /tmp/pasted\n", 10, since)
            for at in range(0, len(lines), 50000):  # (a message is 64 KiB at most)
                await t.ws.send_bytes(lines[at:at + 50000])
            await t.ws.send_bytes(b"\x04")
            return await t.run("wc -l < /tmp/pasted; tail -n 1 /tmp/pasted", 60)
    assert run(paste()).split()[:2] == ["2000", "01999"]
