"""serve/client.py -- the class server seen from outside, as a page sees it:
a server started on this machine's loopback, learners who sign in, their
terminal's WebSocket (serve/relay.py's protocol). The server's tests
(tests/serve) and the load tool (serve/load.py) both use it.

Takes the checkout whose ./lab serve is started, and python3-aiohttp. Gives
LocalServer (./lab serve on 127.0.0.1, a free port: its address, what it
said, stop()), Learner (cookies, sign_in, get, terminal), Terminal (until,
run, echo, type: the page's terminal socket), keeper_ask(workspaces, n,
kind), keeper_status(workspaces, n) and plain(output).
"""

import asyncio
import json
import re
import socket
import sqlite3
import subprocess
import threading
import time
from pathlib import Path

import aiohttp
from yarl import URL

TOP = Path(__file__).resolve().parent.parent
PROMPT = r"\$ $"


class LocalServer:
    """./lab serve on 127.0.0.1, any free port, with everything given."""

    def __init__(self, workspaces, code, key, *args, templates=None, env=None, timeout=600):
        self.workspaces, self.code, self.key = Path(workspaces), code, key
        self.args = [*(("--templates", str(templates)) if templates else ()), *args]
        self.env = env
        self.start(timeout)

    def start(self, timeout=600):
        """Started, once it says that learners can start (or it ended:
        AssertionError with what it said)."""
        self.proc = subprocess.Popen(
            [str(TOP / "lab"), "serve", "--host", "127.0.0.1", "--port", "0", f"--code={self.code}",
             f"--teacher-key={self.key}", "--workspaces", str(self.workspaces),
             *self.args],
            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, env=self.env,
            stdin=subprocess.DEVNULL)
        self.lines = []
        ready, ended = threading.Event(), threading.Event()

        def read():  # (what it says later is kept, and never fills the pipe)
            for line in self.proc.stdout:
                self.lines.append(line)
                if "learners can start" in line:
                    ready.set()
            ended.set()
            ready.set()
        threading.Thread(target=read, daemon=True).start()
        if not ready.wait(timeout) or ended.is_set():
            self.proc.kill()
            self.proc.wait()
            raise AssertionError("./lab serve did not start:\n" + "".join(self.lines))
        self.url = re.search(r"learners: (\S+)/", "".join(self.lines)).group(1)

    def stop(self, sig=2, timeout=60):
        """Signal it (SIGINT); what it said from then on, once it has ended."""
        said = len(self.lines)
        self.proc.send_signal(sig)
        self.proc.wait(timeout=timeout)
        time.sleep(0.2)
        return "".join(self.lines[said:])

    def learner(self, name):
        return Learner(self, name)

    def number(self, name):
        with sqlite3.connect(self.workspaces / "server" / "class.db") as db:
            return db.execute("SELECT number FROM learner WHERE name = ?", (name,)).fetchone()[0]

    def home(self, name):
        return self.workspaces / "learners" / str(self.number(name)) / "home"


def keeper_ask(workspaces, number, kind, timeout=None):
    """Workspace number's keeper's answer to a request of one byte
    (serve/keeper.py: s its state, q stop), or None where it does not run."""
    with socket.socket(socket.AF_UNIX, socket.SOCK_SEQPACKET) as s:
        try:
            s.settimeout(timeout)
            s.connect(str(Path(workspaces) / "server" / "keepers" / f"{int(number)}.sock"))
            s.send(kind)
            return s.recv(4096)
        except OSError:
            return None


def keeper_status(workspaces, number):
    """Workspace number's keeper's state (serve/keeper.py: its pid "keeper",
    the sandbox's "pid"...), or None where it does not run."""
    reply = keeper_ask(workspaces, number, b"s")
    try:
        return json.loads(reply[1:]) if reply else None
    except ValueError:
        return None


class Learner:
    """A learner's browser without the browser: its cookies, its terminal.
    server: what has the server's url and code now (a LocalServer)."""

    def __init__(self, server, name):
        self.server, self.name, self.cookies = server, name, {}

    def session(self):
        jar = aiohttp.CookieJar(unsafe=True)  # (a jar for each loop, which it binds)
        jar.update_cookies(self.cookies, URL(self.server.url))
        return aiohttp.ClientSession(cookie_jar=jar)

    async def sign_in(self, code=None, key="", name=None):
        async with self.session() as s:
            async with s.post(self.server.url + "/signin", allow_redirects=False, data={
                    "code": self.server.code if code is None else code,
                    "name": self.name if name is None else name, "key": key}) as r:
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
    """The page's terminal socket (serve/relay.py's protocol), read all the
    time as a page reads it: the server's pings are answered while the
    learner thinks."""

    def __init__(self, learner):
        self.learner, self.out = learner, b""
        self.got, self.ended = asyncio.Event(), None

    async def __aenter__(self):
        self.http = self.learner.session()
        try:
            self.ws = await self.http.ws_connect(self.learner.server.url +
                                                 "/ws/term?rows=40&cols=150")
            self.reader = asyncio.create_task(self.read())
            await self.until(PROMPT)
        except BaseException:
            await self.__aexit__()
            raise
        return self

    async def __aexit__(self, *exc):
        if getattr(self, "reader", None):
            self.reader.cancel()
            await asyncio.gather(self.reader, return_exceptions=True)
        if getattr(self, "ws", None):
            await self.ws.close()
        await self.http.close()

    async def read(self):
        while self.ended is None:
            msg = await self.ws.receive()
            if msg.type == aiohttp.WSMsgType.BINARY:
                self.out += msg.data
            elif msg.type == aiohttp.WSMsgType.TEXT:
                self.out += b"\n<" + msg.data.encode() + b">\n"
            else:
                self.ended = msg
            self.got.set()

    async def receive(self, timeout):
        """Until more comes (TimeoutError after timeout seconds); what came
        before the socket closed is read before its close is an error."""
        before = len(self.out)
        self.got.clear()
        if self.ended is None:
            await asyncio.wait_for(self.got.wait(), timeout)
        if self.ended is not None and len(self.out) == before:
            raise AssertionError(f"socket closed ({self.ended}): {self.out[-2000:]!r}")

    async def closed(self, timeout):
        """The socket's close code, once the server has closed it."""
        await asyncio.wait_for(asyncio.shield(self.reader), timeout)
        return self.ws.close_code

    async def until(self, pattern, timeout=60.0, since=None):
        """The output so far, once pattern (a regex) matches its end part (or
        what came after byte since)."""
        deadline = time.monotonic() + timeout
        while not re.search(pattern, plain(self.out[-20000 if since is None else since:]), re.M):
            try:
                await self.receive(max(deadline - time.monotonic(), 0.01))
            except AssertionError as e:
                raise AssertionError(f"before {pattern!r}: {e}") from None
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

    async def key(self, key, timeout=30.0):
        """Seconds from key sent to the first output after it (its echo)."""
        before, started = len(self.out), time.monotonic()
        await self.ws.send_bytes(key)
        while len(self.out) == before:
            await self.receive(max(started + timeout - time.monotonic(), 0.01))
        return time.monotonic() - started

    async def echo(self):
        """Seconds from a key sent to its echo (the key is taken back)."""
        took = await self.key(b"x")
        await self.key(b"\x7f")
        return took


def plain(output):
    """Terminal output as text, without its escape sequences and returns."""
    return re.sub(r"\x1b\[[0-9;?]*[A-Za-z]|\r", "", output.decode(errors="replace"))
