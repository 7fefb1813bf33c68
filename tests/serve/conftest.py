"""The class server's tests: a server on the loopback (./lab serve, as a
teacher starts it), learners that sign in and type into their terminal over
the page's WebSocket. Where the samples run in the guest, none of this runs:
the server serves only where they run natively, and a browser and sandboxes
under emulation would take minutes."""

import asyncio
import os
import re
import shutil
import signal
import sqlite3
import subprocess
import sys
import tempfile
import threading
import time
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
    from yarl import URL
except ImportError:  # (a guest's own root has none of what serving needs)
    aiohttp = URL = None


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
    cannot serve (before any server starts)."""
    if REASON:
        pytest.skip(REASON)


class Server:
    """./lab serve on 127.0.0.1, a free port, the workspaces folder given."""
    running = set()  # (what a test that fails leaves is stopped at its end)

    def __init__(self, workspaces, *args):
        self.workspaces = workspaces
        self.args = args
        self.start()

    def start(self):
        self.proc = subprocess.Popen(
            [str(ROOT / "lab"), "serve", "--host", "127.0.0.1", "--port", "0", "--code", CODE,
             "--teacher-key", KEY, "--workspaces", str(self.workspaces),
             "--templates", str(TEMPLATES), *self.args],
            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, env=clean_env(),
            stdin=subprocess.DEVNULL)
        Server.running.add(self)
        self.lines = []
        while not self.lines or "learners can start" not in self.lines[-1]:
            line = self.proc.stdout.readline()
            assert line, "".join(self.lines)
            self.lines.append(line)
        self.url = re.search(r"learners: (\S+)/", "".join(self.lines)).group(1)
        # (what it says later is kept, and never fills the pipe)
        threading.Thread(target=lambda: self.lines.extend(self.proc.stdout), daemon=True).start()

    def stop(self, sig=signal.SIGINT):
        """Signal it; what it said from then on, once it has ended."""
        said = len(self.lines)
        Server.running.discard(self)
        self.proc.send_signal(sig)
        self.proc.wait(timeout=60)
        time.sleep(0.2)
        return "".join(self.lines[said:])

    def learner(self, name):
        return Learner(self, name)

    def number(self, name):
        with sqlite3.connect(self.workspaces / "server" / "class.db") as db:
            return db.execute("SELECT number FROM learner WHERE name = ?", (name,)).fetchone()[0]

    def home(self, name):
        return self.workspaces / "learners" / str(self.number(name)) / "home"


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


class Learner:
    """A learner's browser without the browser: its cookies, its terminal."""

    def __init__(self, server, name):
        self.server, self.name, self.cookies = server, name, {}

    def session(self):
        jar = aiohttp.CookieJar(unsafe=True)  # (a jar for each loop, which it binds)
        jar.update_cookies(self.cookies, URL(self.server.url))
        return aiohttp.ClientSession(cookie_jar=jar)

    async def sign_in(self, code=CODE, key="", name=None):
        async with self.session() as s:
            async with s.post(self.server.url + "/signin", allow_redirects=False, data={
                    "code": code, "name": self.name if name is None else name, "key": key}) as r:
                self.cookies.update({c.key: c.value for c in s.cookie_jar})
                self.set_cookie = r.headers.get("Set-Cookie", "")
                return r.status, await r.text()

    async def get(self, path):
        """GET path, sent as it is written (%2e stays %2e)."""
        async with self.session() as s:
            async with s.get(URL(self.server.url + path, encoded=True),
                             allow_redirects=False) as r:
                return r.status, await r.text()

    def terminal(self):
        return Terminal(self)


class Terminal:
    """The page's terminal socket (serve/relay.py's protocol)."""

    def __init__(self, learner):
        self.learner, self.out = learner, b""

    async def __aenter__(self):
        self.http = self.learner.session()
        self.ws = await self.http.ws_connect(self.learner.server.url + "/ws/term?rows=40&cols=150")
        await self.until(r"\$ $")
        return self

    async def __aexit__(self, *exc):
        await self.ws.close()
        await self.http.close()

    async def until(self, pattern, timeout=60.0, since=None):
        """The output so far, once pattern (a regex) matches its end part (or
        what came after byte since)."""
        deadline = time.monotonic() + timeout
        while not re.search(pattern, plain(self.out[-20000 if since is None else since:]), re.M):
            msg = await self.ws.receive(timeout=max(deadline - time.monotonic(), 0.01))
            if msg.type == aiohttp.WSMsgType.BINARY:
                self.out += msg.data
            elif msg.type == aiohttp.WSMsgType.TEXT:
                self.out += b"\n<" + msg.data.encode() + b">\n"
            else:
                raise AssertionError(f"socket closed ({msg}) before {pattern!r}: {self.out[-2000:]!r}")
        return plain(self.out)

    async def run(self, command, timeout=60.0):
        """What command printed (its output, up to the next prompt)."""
        mark = f"END{time.monotonic_ns()}"
        start = len(self.out)
        await self.ws.send_bytes(f"{command}; echo {mark}\r".encode())
        await self.until(f"^{mark}", timeout)
        text = plain(self.out[start:])
        after = text.index("\n", text.rindex(f"echo {mark}"))  # (typed ahead: echoed twice)
        return text[after + 1:].rsplit(mark, 1)[0]

    async def echo(self):
        """Seconds from a key sent to its echo (the key is taken back)."""
        times = []
        for key in (b"x", b"\x7f"):
            before, started = len(self.out), time.monotonic()
            await self.ws.send_bytes(key)
            while len(self.out) == before:
                self.out += (await self.ws.receive(timeout=30)).data
            times.append(time.monotonic() - started)
        return times[0]


def plain(output):
    """Terminal output as text, without its escape sequences and returns."""
    return re.sub(r"\x1b\[[0-9;?]*[A-Za-z]|\r", "", output.decode(errors="replace"))


def run(coroutine):
    return asyncio.run(coroutine)
