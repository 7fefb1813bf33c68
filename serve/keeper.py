"""serve/keeper.py -- keeps one learner's workspace running while the server
comes and goes: its sandbox, the pseudo-terminal that the sandbox's shell
runs on, and that terminal's recent output (its scroll-back, to draw again
on a page that comes back).

Started by the server (serve/workspace.py) in a session of its own, with
/usr/bin/python3 and its settings as one JSON object on standard input:

    socket       where it listens (a SOCK_SEQPACKET unix socket)
    argv         the sandbox's command line (serve/sandbox.py)
    procs_files  the control groups' files the sandbox's first process enters
    idle         seconds without the learner's input after which the
                 workspace stops (0: never)
    history      how many bytes of output it keeps

It writes "ready PID" on standard output once it listens, or "busy" where
another keeper holds the workspace (a lock beside the socket), and ends
when the sandbox does: the shell ended ("exit"), the learner was idle
("idle"), or it was asked to stop, or got SIGTERM ("stopped").

Each message on the socket is one packet: a kind byte, then its data. A
connection's first packet says what it is for:

    T rows cols   the terminal (two 16-bit numbers, big-endian): the keeper
                  sends the scroll-back, then the output as it comes; a
                  later T takes the terminal over
    a             the learner did something (in the windows)
    q             stop the workspace now
    s             the keeper answers with s and JSON: its own pid ("keeper"),
                  the sandbox's ("pid"), idle seconds, whether a terminal
                  is attached

then, on the terminal's connection, both ways:

    i bytes       (to the keeper) keys, written to the terminal as they are
    r rows cols   (to the keeper) the terminal's new size
    a             (to the keeper) activity
    o bytes       (from the keeper) the terminal's output
    e why         (from the keeper) the workspace has ended: exit, idle, stopped
    t             (from the keeper) another connection took the terminal
"""

import fcntl
import json
import os
import resource
import selectors
import signal
import socket
import struct
import subprocess
import sys
import termios
import time

CHUNK = 60000  # bytes per packet, well within a unix socket's buffer
KEYS_MAX = 1 << 20  # keys waiting for a program that reads none: past this, dropped
SIZE = struct.Struct("!HH")


class Keeper:
    def __init__(self, settings):
        self.settings = settings
        self.history = bytearray()
        self.keys = bytearray()  # keys that the terminal has not taken yet
        self.master_gone = False  # every process of the sandbox let the terminal go
        self.terminal = None
        self.last_input = time.monotonic()
        self.sel = selectors.DefaultSelector()
        self.ending = None
        self.stop_conn = None  # the connection that asked for the stop

    def listen(self):
        path = self.settings["socket"]
        self.lock = os.open(path + ".lock", os.O_RDWR | os.O_CREAT, 0o600)
        try:
            fcntl.flock(self.lock, fcntl.LOCK_EX | fcntl.LOCK_NB)
        except BlockingIOError:
            return False
        try:
            os.unlink(path)
        except FileNotFoundError:
            pass
        self.server = socket.socket(socket.AF_UNIX, socket.SOCK_SEQPACKET)
        self.server.bind(path)
        os.chmod(path, 0o600)
        self.server.listen(8)
        self.sel.register(self.server, selectors.EVENT_READ, self.accept)
        return True

    def start(self):
        master, slave = os.openpty()
        fcntl.ioctl(master, termios.TIOCSWINSZ, struct.pack("HHHH", 24, 80, 0, 0))
        procs_files = self.settings.get("procs_files", [])

        def in_sandbox():
            os.setsid()
            fcntl.ioctl(0, termios.TIOCSCTTY, 0)
            for name in procs_files:
                with open(name, "w") as f:
                    f.write(str(os.getpid()))
            for sig in (signal.SIGINT, signal.SIGQUIT, signal.SIGTERM, signal.SIGHUP,
                        signal.SIGCHLD, signal.SIGPIPE):
                signal.signal(sig, signal.SIG_DFL)
            resource.setrlimit(resource.RLIMIT_CORE, (0, 0))

        self.child = subprocess.Popen(self.settings["argv"], stdin=slave, stdout=slave,
                                      stderr=slave, preexec_fn=in_sandbox, close_fds=True)
        os.close(slave)
        self.master = master
        os.set_blocking(master, False)
        self.sel.register(master, selectors.EVENT_READ, self.terminal_io)
        self.pidfd = os.pidfd_open(self.child.pid)
        self.sel.register(self.pidfd, selectors.EVENT_READ, self.child_ended)

    def run(self):
        idle = self.settings.get("idle", 0)
        while self.ending is None:
            for key, mask in self.sel.select(timeout=1.0):
                key.data(key.fileobj, mask)
                if self.ending:
                    break
            if idle and time.monotonic() - self.last_input > idle and self.ending is None:
                self.ending = "idle"
        self.stop()

    # --- the terminal's output --------------------------------------------

    def terminal_io(self, _, mask):
        if mask & selectors.EVENT_WRITE:
            self.flush_keys()
        if mask & selectors.EVENT_READ:
            self.output()

    def output(self):
        if self.master_gone:
            return
        try:
            data = os.read(self.master, CHUNK)
        except BlockingIOError:
            return
        except OSError:  # (EIO: the terminal's last user has gone)
            data = b""
        if not data:
            self.sel.unregister(self.master)
            self.master_gone = True
            return
        self.history += data
        keep = self.settings.get("history", 262144)
        if len(self.history) > keep:
            cut = len(self.history) - keep
            newline = self.history.find(b"\n", cut, cut + 4096)
            del self.history[:newline + 1 if newline >= 0 else cut]
        self.send(b"o" + data)

    def send(self, packet, conn=None):
        conn = conn or self.terminal
        if conn is None:
            return
        try:
            conn.send(packet)
        except OSError:  # gone, or too slow to take it (its timeout)
            if conn is self.terminal:
                self.drop_terminal()

    def drop_terminal(self):
        if self.terminal is not None:
            self.sel.unregister(self.terminal)
            self.terminal.close()
            self.terminal = None

    # --- connections --------------------------------------------------------

    def accept(self, _, __):
        conn, _ = self.server.accept()
        conn.settimeout(2.0)
        try:
            first = conn.recv(CHUNK)
        except OSError:
            conn.close()
            return
        kind = first[:1]
        if kind == b"T":
            if self.terminal is not None:
                self.send(b"t")
                self.drop_terminal()
            self.terminal = conn
            self.sel.register(conn, selectors.EVENT_READ, self.request)
            self.resize(first[1:])
            self.last_input = time.monotonic()
            for at in range(0, len(self.history), CHUNK):
                self.send(b"o" + bytes(self.history[at:at + CHUNK]))
            return
        if kind == b"a":
            self.last_input = time.monotonic()
        elif kind == b"q":
            self.ending = "stopped"
            self.stop_conn = conn
            return
        elif kind == b"s":
            state = {"keeper": os.getpid(), "pid": self.child.pid,
                     "attached": self.terminal is not None,
                     "idle": round(time.monotonic() - self.last_input, 1)}
            self.send(b"s" + json.dumps(state).encode(), conn)
        conn.close()

    def request(self, conn, _):
        if conn is not self.terminal:  # (taken over since the poll saw it)
            return
        try:
            packet = conn.recv(CHUNK)
        except OSError:
            packet = b""
        if not packet:
            self.drop_terminal()
            return
        kind, data = packet[:1], packet[1:]
        if kind == b"i":
            self.last_input = time.monotonic()
            self.write_keys(data)
        elif kind == b"r":
            self.resize(data)
        elif kind == b"a":
            self.last_input = time.monotonic()

    def write_keys(self, data):
        """Keys to the terminal, as fast as it takes them (a paste is larger
        than its buffer); never more than KEYS_MAX waiting."""
        if len(self.keys) + len(data) <= KEYS_MAX:
            self.keys += data
        self.flush_keys()

    def flush_keys(self):
        if self.master_gone:
            self.keys.clear()
            return
        while self.keys:
            try:
                written = os.write(self.master, self.keys)
            except BlockingIOError:
                break
            except OSError:  # (the terminal is gone)
                self.keys.clear()
                break
            del self.keys[:written]
        events = selectors.EVENT_READ | (selectors.EVENT_WRITE if self.keys else 0)
        self.sel.modify(self.master, events, self.terminal_io)

    def resize(self, data):
        if len(data) != SIZE.size:
            return
        rows, cols = SIZE.unpack(data)
        if 0 < rows <= 1000 and 0 < cols <= 1000:
            fcntl.ioctl(self.master, termios.TIOCSWINSZ, struct.pack("HHHH", rows, cols, 0, 0))

    # --- the end ----------------------------------------------------------

    def child_ended(self, _, __):
        self.child.wait()
        self.output()
        self.ending = "exit"

    def stop(self):
        """The sandbox ends: the shell first gets the hangup a closed terminal
        gives it (bash keeps its history), then whatever is left is killed
        (bubblewrap takes every process of the sandbox with it)."""
        if self.child.poll() is None:
            try:
                os.killpg(os.tcgetpgrp(self.master), signal.SIGHUP)
            except OSError:
                pass
            try:
                self.child.wait(timeout=2)
            except subprocess.TimeoutExpired:
                self.child.kill()
                self.child.wait()
        self.send(b"e" + self.ending.encode())
        if self.stop_conn is not None:
            self.send(b"e" + self.ending.encode(), self.stop_conn)
        try:
            os.unlink(self.settings["socket"])
        except FileNotFoundError:
            pass


def main():
    settings = json.load(sys.stdin)
    keeper = Keeper(settings)
    if not keeper.listen():
        print("busy", flush=True)
        return
    signal.signal(signal.SIGTERM, lambda *_: setattr(keeper, "ending", "stopped"))
    signal.signal(signal.SIGINT, signal.SIG_IGN)
    signal.signal(signal.SIGHUP, signal.SIG_IGN)
    keeper.start()
    print("ready", keeper.child.pid, flush=True)
    devnull = os.open(os.devnull, os.O_RDWR)
    os.dup2(devnull, 0)
    os.dup2(devnull, 1)
    keeper.run()


if __name__ == "__main__":
    main()
