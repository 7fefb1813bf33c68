"""serve/workspace.py -- the learners' workspaces: each one's home (the
suite copied from the template once), its keeper (serve/keeper.py: the
sandbox and its terminal), started when the learner comes and found again
by a server started anew.

Takes the layout, the template (serve/template.py), the limits
(serve/limits.py) and the idle time. Gives Workspaces: terminal(n, rows,
cols) (a Link to workspace n's terminal, the workspace started where it is
not running), vnc(n) (a socket connected to its display), activity(n),
status(n), stop(n) and stop_all(); and Link (send keys, resize, receive).

A keeper's socket is in the server's own folder; the display's socket is in
the learner's run folder, which the learner can write: it is opened without
following a link (and must be a socket), so that a learner cannot point the
server at any other.
"""

import asyncio
import json
import os
import socket
import stat
import struct
import sys
from pathlib import Path

from sandbox import INSIDE_ETC, command

KEEPER = Path(__file__).resolve().parent / "keeper.py"
SIZE = struct.Struct("!HH")


class Link:
    """The server's end of a keeper's terminal connection."""

    def __init__(self, sock):
        self.sock = sock
        self.loop = asyncio.get_running_loop()

    async def send(self, kind, data=b""):
        await self.loop.sock_sendall(self.sock, kind + data)

    async def keys(self, data):
        await self.send(b"i", data)

    async def resize(self, rows, cols):
        await self.send(b"r", SIZE.pack(rows, cols))

    async def receive(self):
        """(kind, data); (b"", b"") once the keeper has gone."""
        packet = await self.loop.sock_recv(self.sock, 65536)
        return packet[:1], packet[1:]

    def close(self):
        self.sock.close()


class Workspaces:
    def __init__(self, layout, template, limits, idle):
        self.layout = layout
        self.template = template
        self.limits = limits
        self.idle = idle
        self.locks = {}
        self.started = {}  # number -> seconds its last start took

    async def _connect(self, number, first):
        sock = socket.socket(socket.AF_UNIX, socket.SOCK_SEQPACKET)
        sock.setblocking(False)
        try:
            await asyncio.get_running_loop().sock_connect(sock,
                                                          str(self.layout.keeper_socket(number)))
            await asyncio.get_running_loop().sock_sendall(sock, first)
        except OSError:
            sock.close()
            return None
        return sock

    async def status(self, number):
        """The keeper's state of workspace number, or None where none runs."""
        sock = await self._connect(number, b"s")
        if sock is None:
            return None
        try:
            packet = await asyncio.wait_for(asyncio.get_running_loop().sock_recv(sock, 4096), 5)
        except (OSError, asyncio.TimeoutError):
            return None
        finally:
            sock.close()
        return json.loads(packet[1:]) if packet[:1] == b"s" else None

    async def ensure(self, number):
        """Workspace number running: its home made and filled where it is new,
        its keeper started where none runs."""
        lock = self.locks.setdefault(number, asyncio.Lock())
        async with lock:
            if await self.status(number) is not None:
                return
            started = asyncio.get_running_loop().time()
            self.layout.make_learner(number)
            home = self.layout.home(number)
            if not (home / "lab").exists():
                await self.template.copy_into(home)
            await self._start_keeper(number)
            self.started[number] = asyncio.get_running_loop().time() - started

    async def _start_keeper(self, number):
        argv = command(self.layout, self.layout.home(number), self.layout.run(number),
                       ["bash", f"{INSIDE_ETC}/inside.bash"])
        settings = {"socket": str(self.layout.keeper_socket(number)), "argv": argv,
                    "procs_files": self.limits.procs_files(number), "idle": self.idle}
        log = open(self.layout.logs / f"keeper-{number}.log", "ab")
        # (setsid --fork: the keeper is no child of the server's, and lives on
        # past it in a session of its own)
        proc = await asyncio.create_subprocess_exec(
            "setsid", "--fork", sys.executable, str(KEEPER), stdin=asyncio.subprocess.PIPE,
            stdout=asyncio.subprocess.PIPE, stderr=log)
        log.close()
        proc.stdin.write(json.dumps(settings).encode())
        proc.stdin.close()
        line = await asyncio.wait_for(proc.stdout.readline(), 30)
        await proc.wait()
        if not line.startswith((b"ready", b"busy")):
            raise OSError(f"workspace {number}'s keeper did not start (its log: "
                          f"{self.layout.logs}/keeper-{number}.log)")

    async def terminal(self, number, rows, cols):
        """A Link to workspace number's terminal (which it takes over from
        any other connection); the workspace is started where need be."""
        for _ in range(3):
            await self.ensure(number)
            sock = await self._connect(number, b"T" + SIZE.pack(rows, cols))
            if sock is not None:
                return Link(sock)
            await asyncio.sleep(0.2)  # it was ending as we came
        raise OSError(f"workspace {number} does not start")

    async def vnc(self, number, wait=15.0):
        """A socket connected to workspace number's display (started where
        need be): its run folder's vnc.sock, never through a link."""
        await self.ensure(number)
        run = os.open(self.layout.run(number), os.O_PATH | os.O_DIRECTORY | os.O_NOFOLLOW)
        try:
            for _ in range(int(wait / 0.1)):
                try:
                    fd = os.open("vnc.sock", os.O_PATH | os.O_NOFOLLOW, dir_fd=run)
                except FileNotFoundError:
                    await asyncio.sleep(0.1)
                    continue
                try:
                    if not stat.S_ISSOCK(os.fstat(fd).st_mode):
                        raise OSError("the display's socket is not a socket")
                    sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
                    sock.setblocking(False)
                    try:
                        await asyncio.get_running_loop().sock_connect(sock, f"/proc/self/fd/{fd}")
                        return sock
                    except OSError:
                        sock.close()
                finally:
                    os.close(fd)
                await asyncio.sleep(0.1)
        finally:
            os.close(run)
        raise OSError(f"workspace {number}'s display does not answer")

    async def activity(self, number):
        sock = await self._connect(number, b"a")
        if sock is not None:
            sock.close()

    async def stop(self, number):
        """Stop workspace number (its files stay); True where it was running."""
        sock = await self._connect(number, b"q")
        if sock is None:
            return False
        try:
            await asyncio.wait_for(asyncio.get_running_loop().sock_recv(sock, 100), 10)
        except (OSError, asyncio.TimeoutError):
            pass
        finally:
            sock.close()
        self.limits.remove(number)
        return True

    def numbers_running(self):
        return sorted(int(p.stem) for p in self.layout.keepers.glob("*.sock"))

    async def stop_all(self):
        """Every running workspace stopped, at once; how many were."""
        stopped = await asyncio.gather(*(self.stop(n) for n in self.numbers_running()))
        return sum(stopped)
