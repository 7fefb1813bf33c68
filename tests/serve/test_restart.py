"""What a learner has outlives the server: killed with SIGKILL and started
again, it knows every learner's session, files and record, and each learner
finds their workspace again (the same shell, where the workspaces lived on;
a new one on the same files where they were killed too). An idle workspace
stops, and its files stay."""

import json
import os
import signal

import pytest

from .conftest import Server, keeper_status, run


@pytest.mark.parametrize("killed", ["the server", "the server and the workspaces"])
def test_killed_and_started_again(workspaces, killed):
    server = Server(workspaces)
    ana = server.learner("Ana Restart")

    async def before():
        await ana.sign_in()
        async with ana.terminal() as t:
            return await t.run("echo kept > ~/mine.txt; MARK=same-shell; ./lab check P1 basenamer")
    assert "right" in run(before())
    keeper = keeper_status(workspaces, server.number(ana.name))["keeper"]
    server.stop(signal.SIGKILL)
    if killed != "the server":
        os.kill(keeper, signal.SIGKILL)
    server.start()

    async def after():
        status, me = await ana.get("/api/me")
        async with ana.terminal() as t:
            return status, json.loads(me), await t.run("cat ~/mine.txt; echo shell: $MARK")
    status, me, out = run(after())
    server.stop()
    assert (status, me["record"]["parts"]["P1"]["done"]) == (200, True)
    shell = "same-shell" if killed == "the server" else ""
    assert [line.rstrip() for line in out.split("\n")[:2]] == ["kept", f"shell: {shell}".rstrip()]


def test_an_idle_workspace_stops_and_its_files_stay(workspaces):
    server = Server(workspaces, "--idle", "0.05")  # 3 seconds
    bo = server.learner("Bo Idle")

    async def idle():
        await bo.sign_in()
        async with bo.terminal() as t:
            await t.run("echo kept > ~/mine.txt")
            await t.until('"why": "idle"', timeout=30)
        async with bo.terminal() as t:
            return await t.run("cat ~/mine.txt")
    assert run(idle()).strip() == "kept"
    server.stop()
