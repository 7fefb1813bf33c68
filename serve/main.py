"""serve/main.py -- ./lab serve: a class in the browser, from this machine.
Each learner gets a workspace of their own (a sandbox with the suite, a
terminal and a display: serve/workspace.py); the teacher a live view of the
class (serve/teacher.py). In the foreground; Ctrl-C (or SIGTERM) stops every
workspace and ends it; the learners' files and records stay.

Takes its options (--help), the server's checkout (LAB_TOP, or this file's
parent) and lab's build of the page's scripts (./lab setup). Its first lines
say where learners and the teacher go, and whether the class's traffic is
encrypted; then the limits and where everything is kept. Where this machine
cannot serve (no x86-64, no user namespaces, nothing of ./lab setup), one
line says why, and it ends with status 1.

To start it on the loopback for a tool or a test, with everything given:

    ./lab serve --host 127.0.0.1 --port 8090 --code TESTCODE \\
                --teacher-key TEACHERKEY --workspaces /tmp/class
"""

import argparse
import asyncio
import fcntl
import logging
import os
import signal
import socket
import ssl
import sys
from pathlib import Path

from aiohttp import web

import app
import classview
from layout import Layout
from limits import Limits, group_name
from roster import Roster, Throttle
from sandbox import cannot_sandbox
from template import Template
from workspace import Workspaces

TOP = Path(os.environ.get("LAB_TOP") or Path(__file__).resolve().parent.parent)


def size(text):
    units = {"K": 2**10, "M": 2**20, "G": 2**30}
    text = text.strip().upper().rstrip("B").rstrip("I")
    scale = units.get(text[-1:], 1)
    try:
        return int(float(text[:-1] if text[-1:] in units else text) * scale)
    except ValueError:
        raise argparse.ArgumentTypeError(f"{text!r} is no size (512M, 1G...)") from None


def options(argv):
    default_dir = ("/var/lib/lab-serve" if os.getuid() == 0 else
                   str(Path.home() / ".local" / "state" / "lab" / "serve"))
    p = argparse.ArgumentParser(prog="./lab serve", description="A class in the browser: a "
                                "workspace for each learner, the teacher's live view "
                                "(docs/serve.md).")
    p.add_argument("--host", metavar="ADDRESS", default="0.0.0.0", help="the address to listen on (all)")
    p.add_argument("--port", metavar="PORT", type=int, default=8080, help="8080; 0: any free port")
    p.add_argument("--code", metavar="CODE", help="the class code (made up once, then kept)")
    p.add_argument("--teacher-key", metavar="KEY", help="the teacher's key (made up once, then kept)")
    p.add_argument("--workspaces", metavar="DIR", default=default_dir,
                   help=f"where the learners' workspaces live ({default_dir})")
    p.add_argument("--templates", metavar="DIR", help="where the learners' copy of the suite is built "
                   "(WORKSPACES/templates)")
    p.add_argument("--user", metavar="NAME", default="lab-class", help="the system user of the learners' "
                   "processes, where the server runs as root (lab-class; made where missing)")
    p.add_argument("--memory", metavar="SIZE", type=size, default=size("512M"), help="per learner (512M)")
    p.add_argument("--procs", metavar="N", type=int, default=200, help="processes per learner (200)")
    p.add_argument("--cpu", metavar="N", type=float, default=1.0, help="CPUs per learner (1)")
    p.add_argument("--idle", metavar="MINUTES", type=float, default=60, help="minutes without input after which "
                   "a workspace's processes stop; its files stay (60; 0: never)")
    p.add_argument("--session-hours", metavar="HOURS", type=float, default=12, help="how long a sign-in lasts (12)")
    p.add_argument("--cert", metavar="FILE", help="a certificate (PEM): serve HTTPS")
    p.add_argument("--key", metavar="FILE", help="the certificate's private key (PEM)")
    args = p.parse_args(argv)
    if bool(args.cert) != bool(args.key):
        p.error("--cert and --key go together")
    if not (0 <= args.port < 65536 and args.procs > 0 and args.cpu > 0 and args.memory > 0):
        p.error("the port, the limits: out of range")
    return args


class Class:
    """Everything the application's handlers reach (app["class"])."""

    def __init__(self, args):
        self.layout = Layout(args.workspaces, args.templates, args.user)
        self.layout.prepare()
        self.lock = only_server(self.layout)
        self.https = bool(args.cert)
        self.limits = Limits(args.memory, args.procs, args.cpu, group_name(self.layout.root))
        self.roster = Roster(self.layout, args.code, args.teacher_key, args.session_hours)
        self.throttle = Throttle()
        self.template = Template(self.layout, TOP, say)
        self.workspaces = Workspaces(self.layout, self.template, self.limits,
                                     int(args.idle * 60))
        self.watcher = classview.Watcher(self.layout, self.roster)
        self.pages = {}


def say(line):
    print(f"lab serve: {line}", flush=True)


def address(host):
    """The address learners type: the one given, or this machine's on the
    network its default route leads to (no packet is sent)."""
    if host not in ("0.0.0.0", "", "::"):
        return host
    try:
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
            s.connect(("192.0.2.1", 9))
            return s.getsockname()[0]
    except OSError:
        return socket.gethostname()


def first_lines(args, klass, port):
    scheme = "https" if klass.https else "http"
    base = f"{scheme}://{address(args.host)}:{port}"
    say(f"learners: {base}/  (class code {klass.roster.code})")
    say(f"teacher: {base}/teacher?key={klass.roster.teacher_key}")
    if klass.https:
        say(f"the class's traffic is encrypted (HTTPS, {args.cert})")
    else:
        say("the class's traffic is plain HTTP, not encrypted: anyone on this network can read "
            "it (--cert and --key serve HTTPS)")
    held = klass.limits.held
    idle = f"after {args.idle:g} minutes without input" if args.idle else "never"
    say(f"limits per learner: {', '.join(held)} (cgroup v{klass.limits.version})" if held else
        f"no limits per learner hold: {klass.limits.why_not}")
    say(f"a workspace's processes stop {idle}; workspaces in {klass.layout.root}, "
        f"run as the user {klass.layout.user}")
    running = klass.workspaces.numbers_running()
    if running:
        say(f"{len(running)} workspaces still run from before: their learners find them again")
    say("Ctrl-C stops every workspace (their files are kept) and ends the server")


async def prepare_template(klass, stop):
    try:
        await klass.template.ensure()
    except SystemExit as e:
        print(e, flush=True)
        stop.set()
        return
    built = (f"is built ({klass.template.seconds:.0f} s)" if klass.template.seconds is not None
             else "was built before")
    say(f"the learners' copy {built}: learners can start")


def only_server(layout):
    """A lock that this server holds on its workspaces while it runs: a
    second server of the same workspaces is refused in one line."""
    lock = os.open(layout.server / "lock", os.O_RDWR | os.O_CREAT, 0o600)
    try:
        fcntl.flock(lock, fcntl.LOCK_EX | fcntl.LOCK_NB)
    except BlockingIOError:
        raise SystemExit(f"lab serve: another server serves {layout.root} already") from None
    return lock


async def serve(args):
    klass = Class(args)
    why = cannot_sandbox(klass.layout) or app.page_files_missing()
    if why:
        raise SystemExit(f"lab serve: this machine cannot serve a class: {why}"
                         + (" (./lab setup installs it)" if "npm" in why or "novnc" in why
                            else ""))
    try:
        sock = socket.create_server((args.host, args.port), reuse_port=False)
    except OSError as e:
        raise SystemExit(f"lab serve: cannot listen on {args.host}:{args.port}: {e.strerror}")
    context = None
    if args.cert:
        context = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
        context.load_cert_chain(args.cert, args.key)
    runner = web.AppRunner(app.make_app(klass), access_log=None, handle_signals=False)
    await runner.setup()
    await web.SockSite(runner, sock, ssl_context=context, shutdown_timeout=2).start()
    first_lines(args, klass, sock.getsockname()[1])
    stop = asyncio.Event()
    loop = asyncio.get_running_loop()
    for sig in (signal.SIGINT, signal.SIGTERM):
        loop.add_signal_handler(sig, stop.set)
    ready = asyncio.create_task(prepare_template(klass, stop))
    await stop.wait()
    ready.cancel()
    say("stopping every workspace")
    stopped = await klass.workspaces.stop_all()
    klass.limits.close()
    await runner.cleanup()
    say(f"stopped ({stopped} workspaces); the learners' files are kept in {klass.layout.root}")
    return 0 if klass.template.failed is None else 1


def main(argv):
    args = options(argv)
    # (what goes wrong in a handler: its traceback, on standard error)
    logging.basicConfig(level=logging.WARNING, format="lab serve: %(name)s: %(message)s")
    try:
        return asyncio.run(serve(args))
    except SystemExit as e:
        print(e, file=sys.stderr, flush=True)
        return 1


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
