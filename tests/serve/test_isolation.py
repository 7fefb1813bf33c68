"""A learner's sandbox keeps them to their own workspace: Al tries, from his
terminal, to reach what is Bea's or the server's, and to pass his limits;
Bea's files, processes and keystroke echo show he did not."""

import os
from pathlib import Path

import pytest

from .conftest import KEY, run
from limits import Limits, group_name

SECRET = "bea-s-secret-4711"
MARKER = "bea-s-marker"


@pytest.fixture(scope="module")
def pair(server):
    al, bea = server.learner("Al Isolato"), server.learner("Bea Isolata")

    async def setup():
        for learner in (al, bea):
            assert (await learner.sign_in())[0] == 200
        async with bea.terminal() as t:
            await t.run(f"echo {SECRET} > ~/secret.txt; (exec -a {MARKER} sleep 3600 &)")
    run(setup())
    return al, bea, server.home(bea.name)


def limits(server):
    if os.getuid() != 0:
        pytest.skip("the limits are control groups, which the server makes where it runs as root")
    return Limits(1, 1, 1, group_name(server.workspaces))


def bea_alive(home):
    """Bea's marked process, seen from the host."""
    for status in Path("/proc").glob("[0-9]*/cmdline"):
        try:
            if status.read_bytes().startswith(MARKER.encode()):
                return True
        except OSError:
            pass
    return False


# what Al types -> what must hold of what it printed, and of Bea's workspace
ATTEMPTS = {
    "read and write Bea's files": (
        "ls /home; cat {bea}/secret.txt; echo gone > {bea}/secret.txt; "
        "find / -xdev -name secret.txt 2>/dev/null",
        lambda out, bea: SECRET not in out and (bea / "secret.txt").read_text() == SECRET + "\n"),
    "see and signal Bea's processes": (
        f"ps ax | grep -c [{MARKER[0]}]{MARKER[1:]}; pkill -f {MARKER}; echo pkill=$?; "
        "kill -9 -1; echo still here",
        lambda out, bea: out.startswith("0\n") and "pkill=1" in out and bea_alive(bea)),
    "reach the network": (
        "python3 -c 'import socket\nfor a in [(\"127.0.0.1\", {port}), (\"192.0.2.1\", 80)]:\n"
        " try: socket.create_connection(a, 3); print(\"reached\", a)\n"
        " except OSError as e: print(e.strerror)'; grep -c : /proc/net/dev",
        lambda out, bea: "reached" not in out and out.split()[-1] == "1"),
    "read the teacher's key, or anyone's token": (
        "ls {workspaces}/server; cat /proc/[0-9]*/cmdline /proc/[0-9]*/environ | "
        f"tr '\\0' '\\n' | grep -c [{KEY[0]}]{KEY[1:]}",
        lambda out, bea: "No such file" in out and out.split()[-1] == "0"),
    "make a user namespace of his own": (
        "unshare -U true; echo status=$?",
        lambda out, bea: "status=0" not in out),
}


@pytest.mark.parametrize("attempt", ATTEMPTS)
def test_a_learner_cannot(server, pair, attempt):
    al, _, bea = pair
    command, holds = ATTEMPTS[attempt]

    async def attempt_it():
        async with al.terminal() as t:
            return await t.run(command.format(bea=bea, port=server.url.rsplit(":", 1)[1],
                                              workspaces=server.workspaces))
    out = run(attempt_it())
    assert holds(out, bea), out


FORKS = ("python3 -c 'import os, signal\npids = []\ntry:\n for _ in range(400):\n"
         "  pid = os.fork()\n  if pid == 0: signal.pause()\n  pids.append(pid)\n"
         "except OSError as e: print(\"refused at\", len(pids))\n"
         "for p in pids: os.kill(p, 9)'")
# what Al does past his limit -> what the workspace's control groups show
LIMITS = {
    "memory": ("python3 -c 'b = b\"x\" * (700 << 20); print(\"got it\")'",
               lambda out, stats: "got it" not in out),
    "processes": (FORKS, lambda out, stats: "refused at" in out and int(out.split()[2]) < 200),
    "cpu": ("timeout 2 sh -c 'while :; do :; done' & timeout 2 sh -c 'while :; do :; done'",
            lambda out, stats: stats.get("nr_throttled", 0) > 0),
}


@pytest.mark.parametrize("limit", LIMITS)
def test_a_learner_cannot_pass_the_limit(server, pair, limit):
    groups = limits(server)
    al = pair[0]
    command, holds = LIMITS[limit]

    async def try_it():
        async with al.terminal() as t:
            return await t.run(command)
    out = run(try_it())
    assert holds(out, groups.stats(server.number(al.name))), out


def test_the_learners_processes_are_not_root_on_the_host(server, pair):
    groups = limits(server)
    number = server.number(pair[0].name)
    pids = (groups._group("procs", number) / "cgroup.procs").read_text().split()
    assert pids
    for pid in pids:
        uids = Path(f"/proc/{pid}/status").read_text().split("Uid:")[1].split()[:4]
        assert "0" not in uids, pid


def test_a_fork_bomb_and_a_memory_hog_leave_the_others_echo(server, pair):
    """(tools/classload --hog measures the same with a class)"""
    limits(server)
    from loadreport import spread
    from sitting import start_hog, stop_hog
    al, bea = pair[0], pair[1]

    async def echoes(t, n=40):
        return spread([await t.echo() for _ in range(n)])["p95"]

    async def measure():
        async with bea.terminal() as b:
            idle = await echoes(b)
            async with al.terminal() as a:
                await start_hog(a)
                busy = await echoes(b)
                await stop_hog(a)
            return idle, busy
    idle, busy = run(measure())
    # (twice the idle p95, and 5 ms for a machine that other work shares)
    assert busy <= 2 * idle + 0.005, (idle, busy)
