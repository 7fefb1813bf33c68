"""The class server's tests: a server on the loopback (./lab serve, as a
teacher starts it), learners that sign in and type into their terminal over
the page's WebSocket. Where the samples run in the guest, none of this runs:
the server serves only where they run natively, and a browser and sandboxes
under emulation would take minutes."""

import asyncio
import os
import shutil
import signal
import sys
import tempfile
from pathlib import Path

import pytest

from harness import ROOT, clean_env

sys.path.insert(0, str(ROOT / "serve"))
from layout import Layout  # noqa: E402
from sandbox import cannot_sandbox  # noqa: E402

CODE, KEY = "TESTCODE", "teacher-key-for-tests"
TEMPLATES = ROOT / "build" / "serve" / "templates"  # (kept: built once for each content)


try:
    import aiohttp
    from client import LocalServer, keeper_status
except ImportError:  # (a guest's own root has none of what serving needs)
    aiohttp, LocalServer, keeper_status = None, object, None


def why_not():
    if os.environ.get("LAB_IN_GUEST"):
        return "the class server serves where the samples run natively, not in the qemu guest"
    if aiohttp is None:
        return "python3-aiohttp is not installed (./lab setup installs it)"
    with tempfile.TemporaryDirectory() as folder:
        layout = Layout(folder)
        layout.prepare()
        return cannot_sandbox(layout)


REASON = why_not()


@pytest.fixture(scope="session", autouse=True)
def served_here():
    """Every test of the server is skipped, with the one reason, where it
    cannot serve (before any server starts); where it could but ./lab setup
    did not give the page's scripts, each fails at once, with that reason."""
    if REASON:
        pytest.skip(REASON)
    from app import page_files_missing
    missing = page_files_missing()
    if missing:
        pytest.fail(f"./lab serve has no page here: {missing} is missing (./lab setup gives it)")


class Server(LocalServer):
    """./lab serve on 127.0.0.1, a free port, the workspaces folder given."""
    running = set()  # (what a test that fails leaves is stopped at its end)

    def __init__(self, workspaces, *args):
        super().__init__(workspaces, CODE, KEY, *args, templates=TEMPLATES, env=clean_env())

    def start(self, timeout=600):
        Server.running.add(self)
        super().start(timeout)

    def stop(self, sig=signal.SIGINT, timeout=60):
        Server.running.discard(self)
        return super().stop(sig, timeout)


@pytest.fixture
def workspaces():
    """A workspaces folder that the learners' user can reach (pytest's own
    temporary folders are closed to other users)."""
    folder = Path(tempfile.mkdtemp(prefix="lab-class-"))
    try:
        yield folder
        for server in [s for s in Server.running if s.workspaces == folder]:
            server.stop()
    finally:
        shutil.rmtree(folder, ignore_errors=True)


@pytest.fixture(scope="session")
def server():
    folder = Path(tempfile.mkdtemp(prefix="lab-class-"))
    try:
        s = Server(folder)
        yield s
        s.stop()
    finally:
        shutil.rmtree(folder, ignore_errors=True)


def run(coroutine):
    return asyncio.run(coroutine)
