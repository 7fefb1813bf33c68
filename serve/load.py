"""serve/load.py -- tools/classload: how a class server bears a class. N
simulated learners sign in to a server on this machine's loopback, each
through the terminal's WebSocket that the page uses (serve/client.py), and
each takes the heap's first sitting at a learner's pace (serve/sitting.py);
or, with --hog, they type while one more workspace runs a fork bomb and a
memory hog.

Takes its options (--help): how many learners (at most 60), the whole run's
bound in seconds, the sitting's pace; a server's address on the loopback
(anything else is refused in one line) or none: then it starts ./lab serve
itself on 127.0.0.1, in a workspaces folder of its own, and stops it, and
removes the folder, at the end. Gives, on standard output, a table: p50,
p95 and max of each kind of time (the keystrokes' echo, ./lab check from
Enter to its verdict...), the memory of each workspace's control group
idle and busy, the class's at most; with --json FILE, the same as JSON.
"""

import argparse
import asyncio
import ipaddress
import json
import os
import resource
import secrets
import shutil
import sqlite3
import subprocess
import sys
import tempfile
import time
from pathlib import Path
from urllib.parse import urlsplit

from client import TOP, Learner, LocalServer, keeper_ask, keeper_status
from limits import Limits, group_name
import loadreport as report
import sitting

LEARNERS_MAX = 60
SECONDS_MAX = 4 * 3600
STOP_RESERVE = 15.0  # seconds of the bound kept for the server's stop
SAMPLE_EVERY = 2.0  # seconds between two looks at the workspaces' memory


def options(argv):
    p = argparse.ArgumentParser(prog="tools/classload", description="Simulated learners on a "
                                "class server on this machine (docs/serve.md, Capacity).")
    p.add_argument("--learners", metavar="N", type=int, default=10,
                   help=f"how many, 1 to {LEARNERS_MAX} (10)")
    p.add_argument("--minutes", metavar="M", type=float, default=40.0,
                   help="a sitting's length, thinking and typing: the pace (40, the worksheet's)")
    p.add_argument("--seconds", metavar="S", type=float,
                   help=f"the whole run's bound, the server's start and stop included "
                   f"(the sitting's length and a half, and a minute; at most {SECONDS_MAX})")
    p.add_argument("--hog", action="store_true", help="the learners type for the first half; "
                   "then one more workspace runs a fork bomb and a memory hog")
    p.add_argument("--url", help="a server already running on this machine: its learners' "
                   "address (http://127.0.0.1:PORT); by default one is started")
    p.add_argument("--code", help="that server's class code")
    p.add_argument("--workspaces", metavar="DIR", help="that server's workspaces folder "
                   "(for the memory figures)")
    p.add_argument("--seed", type=int, default=1, help="the learners' random pace (1)")
    p.add_argument("--json", metavar="FILE", help="the figures as JSON, too")
    args = p.parse_args(argv)
    if args.seconds is None:
        args.seconds = min(args.minutes * 90 + 60, SECONDS_MAX)
    if not (1 <= args.learners <= LEARNERS_MAX and 0 < args.seconds <= SECONDS_MAX
            and 0 <= args.minutes <= 240):
        p.error(f"--learners 1 to {LEARNERS_MAX}, --seconds up to {SECONDS_MAX}, "
                "--minutes 0 to 240")
    if args.url:
        host = urlsplit(args.url).hostname or ""
        if not loopback(host):
            raise SystemExit(f"classload: only a server on this machine's loopback "
                             f"(127.0.0.1, ::1, localhost), not {host or args.url!r}")
        if not args.code:
            p.error("--url needs the class's --code")
        if args.hog:
            p.error("--hog only with a server of its own, whose limits it has seen hold")
    return args


def loopback(host):
    try:
        return host == "localhost" or ipaddress.ip_address(host).is_loopback
    except ValueError:
        return False


class Class:
    """The server's side as the tool sees it: its learners' numbers and
    their workspaces' memory (where the workspaces folder is known and the
    control groups are there)."""

    def __init__(self, url, code, workspaces):
        self.url, self.code = url, code
        self.workspaces = Path(workspaces).resolve() if workspaces else None
        self.groups = Limits.existing(group_name(self.workspaces)) if workspaces else None
        self.numbers = {}  # name -> number

    def number(self, name):
        if self.workspaces and name not in self.numbers:
            try:
                with sqlite3.connect(f"file:{self.workspaces}/server/class.db?mode=ro",
                                     uri=True) as db:
                    row = db.execute("SELECT number FROM learner WHERE name = ?",
                                     (name,)).fetchone()
                self.numbers[name] = row[0]
            except (sqlite3.Error, TypeError):
                pass
        return self.numbers.get(name)

    def usage(self, number):
        if number is None or not self.groups or not self.groups.bases:
            return {}
        return self.groups.usage(number)

    def keeper_pss(self, number):
        """The keeper's proportional share of memory, in bytes, or None."""
        state = keeper_status(self.workspaces, number) if self.workspaces else None
        return pss(state["keeper"]) if state else None


def pss(pid):
    try:
        text = Path(f"/proc/{pid}/smaps_rollup").read_text()
    except OSError:
        return None
    return next((int(line.split()[1]) * 1024 for line in text.splitlines()
                 if line.startswith("Pss:")), None)


class Run:
    """What the learners measured, as it comes."""

    def __init__(self, klass):
        self.klass = klass
        self.times = {kind: [] for kind in sitting.KINDS}
        self.echoes = []  # (when, seconds), for the hog's phases
        self.idle, self.idle_anon, self.peak, self.keeper = {}, {}, {}, {}  # number -> bytes
        self.total = 0  # the class's workspaces together, at most
        self.finished, self.failed = 0, []
        self.hog_at, self.hogged = None, []  # when the hog was to start; when it held

    def recorder(self):
        def record(kind, seconds):
            self.times[kind].append(seconds)
            if kind == "echo":
                self.echoes.append((time.monotonic(), seconds))
        return record

    def idle_now(self, number):
        usage = self.klass.usage(number)
        if "memory" in usage:
            self.idle[number] = usage["memory"]
        if "anon" in usage:
            self.idle_anon[number] = usage["anon"]
        keeper = self.klass.keeper_pss(number)
        if keeper is not None:
            self.keeper[number] = keeper

    async def sample(self):
        """The class's memory, every few seconds, until cancelled."""
        while True:
            numbers = list(self.klass.numbers.values())
            self.total = max(self.total, sum(self.klass.usage(n).get("memory", 0)
                                             for n in numbers))
            await asyncio.sleep(SAMPLE_EVERY)

    def peaks(self):
        """Each learner's workspace's peak (the hog's is not a learner's)."""
        for number in self.idle:
            peak = self.klass.usage(number).get("peak")
            if peak is not None:
                self.peak[number] = peak


async def sign_in(klass, name):
    learner = Learner(klass, name)
    status, _ = await learner.sign_in()
    if status not in (200, 303):
        raise RuntimeError(f"{name} could not sign in (HTTP {status})")
    return learner


async def learner_sits(run, name, pace):
    learner = await sign_in(run.klass, name)
    started = time.monotonic()
    async with learner.terminal() as t:
        run.times["start"].append(time.monotonic() - started)
        number = run.klass.number(name)
        await sitting.sit(t, pace, run.recorder(), asyncio.sleep,
                          idle=lambda: run.idle_now(number))
    run.finished += 1


async def learner_chatters(run, name, pace, until):
    learner = await sign_in(run.klass, name)
    async with learner.terminal() as t:
        number = run.klass.number(name)
        await asyncio.sleep(sitting.IDLE_AFTER)
        run.idle_now(number)
        await sitting.chatter(t, pace, run.recorder(), asyncio.sleep, until)
    run.finished += 1


async def hog(run, name, at, until):
    """One more workspace: quiet until at, then its fork bomb and memory
    hog until until; the times when they held."""
    learner = await sign_in(run.klass, name)
    async with learner.terminal() as t:
        run.klass.number(name)
        await asyncio.sleep(max(at - time.monotonic(), 0))
        await sitting.start_hog(t)
        run.hogged = [time.monotonic()]
        await asyncio.sleep(max(until - time.monotonic(), 0))
        run.hogged.append(time.monotonic())
        await sitting.stop_hog(t)


async def learners(run, args, end):
    """Every learner's task, until each ends or time end comes."""
    prefix = f"Load {secrets.token_hex(2)}"  # (a name of its own for each run)
    names = [f"{prefix} {n + 1:02d}" for n in range(args.learners)]
    paces = [sitting.Pace(args.minutes, f"{args.seed}-{n}") for n in range(args.learners)]
    if args.hog:
        half = run.hog_at = time.monotonic() + (end - time.monotonic()) / 2
        tasks = [learner_chatters(run, name, pace, end - 5) for name, pace in zip(names, paces)]
        tasks.append(hog(run, f"{prefix} hog", half, end - 5))
    else:
        tasks = [learner_sits(run, name, pace) for name, pace in zip(names, paces)]
    tasks = [asyncio.create_task(t) for t in tasks]
    sampler = asyncio.create_task(run.sample())
    done, pending = await asyncio.wait(tasks, timeout=max(end - time.monotonic(), 0))
    run.peaks()
    for task in pending:
        task.cancel()
    sampler.cancel()
    await asyncio.gather(*pending, sampler, return_exceptions=True)
    run.failed = [f"{type(e).__name__}: {e}"[:300] for e in
                  (t.exception() for t in done) if e is not None]


def start_server(args, deadline):
    folder = Path(tempfile.mkdtemp(prefix="lab-classload-"))
    os.chmod(folder, 0o711)
    try:
        server = LocalServer(folder, f"L{secrets.token_hex(3).upper()}", secrets.token_urlsafe(18),
                             "--idle", "0", templates=TOP / "build" / "serve" / "templates",
                             timeout=max(deadline - time.monotonic(), 1))
    except AssertionError as e:
        shutil.rmtree(folder, ignore_errors=True)
        raise SystemExit(f"classload: {e}") from None
    if args.hog and not any("limits per learner:" in line for line in server.lines):
        stop_server(server)
        raise SystemExit("classload: --hog needs the limits per learner, which hold where "
                         "the server runs as root: " + "".join(server.lines))
    return server


def stop_server(server):
    """The server stopped, its workspaces and their control groups with it,
    and its folder removed."""
    try:
        server.stop(timeout=STOP_RESERVE - 5)
    except subprocess.TimeoutExpired:  # (its workspaces are stopped here, then)
        server.proc.kill()
        server.proc.wait()
        for sock in (server.workspaces / "server" / "keepers").glob("*.sock"):
            keeper_ask(server.workspaces, sock.stem, b"q", timeout=4)
        Limits.existing(group_name(server.workspaces)).close()
    shutil.rmtree(server.workspaces, ignore_errors=True)


async def measure(args):
    began = time.monotonic()
    deadline = began + args.seconds
    machine = report.machine()
    server = None
    if not args.url:
        server = await asyncio.to_thread(start_server, args, deadline - STOP_RESERVE)
    try:
        url = args.url.rstrip("/") if args.url else server.url
        klass = Class(url, args.code or (server and server.code),
                      args.workspaces or (server and server.workspaces))
        run = Run(klass)
        await learners(run, args, deadline - (STOP_RESERVE if server else 0))
        run.server_rss = report.rss(server.proc.pid) if server else None
    finally:
        if server:
            await asyncio.to_thread(stop_server, server)
    run.seconds = time.monotonic() - began
    run.tool_cpu = sum(resource.getrusage(resource.RUSAGE_SELF)[:2])
    return report.figures(run, args, machine)


def main(argv):
    args = options(argv)
    figures = asyncio.run(measure(args))
    print(report.table(figures), flush=True)
    if args.json:
        Path(args.json).write_text(json.dumps(figures, indent=1) + "\n")
    return 0 if not figures["failed"] else 1


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
