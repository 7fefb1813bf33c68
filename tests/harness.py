"""Starting samples, feeding them and reading what they write.

Every test goes through these helpers, so that each sample starts the same
way: default signal dispositions (a shell may have left SIGQUIT and SIGINT
ignored), no core files, and an environment without the variables that make
gdb or GTK talk about the desktop they run on.
"""

import itertools
import os
import resource
import select
import signal
import subprocess
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent


def _emulated():
    """True in a guest whose processor qemu emulates (TCG), not KVM."""
    try:
        return "QEMU TCG" in Path("/proc/cpuinfo").read_text()
    except OSError:
        return False


# How much longer every wait may take than natively: under emulation a
# program starts and runs many times slower (more so on a busy machine), and
# the waits of the tests are meant to catch what never comes, not what is slow.
PATIENCE = 8 if _emulated() else 1
BIN = ROOT / "build" / "bin"
HELPERS = ROOT / "build" / "tests"

SCRUBBED = ("DEBUGINFOD_URLS", "GTK_MODULES", "GTK2_RC_FILES", "GTK_RC_FILES",
            "GTK_THEME", "XDG_SESSION_TYPE", "DBUS_SESSION_BUS_ADDRESS",
            "LD_PRELOAD", "DISPLAY")


def copy_lab(top, *more, leave_out=()):
    """lab and the folders of what it sources (each job's commands) but
    those in leave_out, copied into the folder top as they are here, and the
    paths `more` (folders or files, relative to the checkout) with them."""
    import re
    import shutil

    sourced = re.findall(r'source "\$top/([^"]+)"', (ROOT / "lab").read_text())
    folders = sorted({Path(path).parts[0] for path in sourced if (ROOT / path).exists()}
                     - set(leave_out))
    top.mkdir(parents=True, exist_ok=True)
    shutil.copy2(ROOT / "lab", top / "lab")
    for part in (*folders, *more):
        (top / part).parent.mkdir(parents=True, exist_ok=True)
        if (ROOT / part).is_dir():
            shutil.copytree(ROOT / part, top / part,
                            ignore=shutil.ignore_patterns("__pycache__", "node_modules"))
        else:
            shutil.copy2(ROOT / part, top / part)
    return top


def sample(name):
    """The path of a deliverable in build/bin."""
    path = BIN / name
    assert path.exists(), f"{path} is not built: run ./lab build"
    return str(path)


def clean_env(**extra):
    env = {k: v for k, v in os.environ.items() if k not in SCRUBBED}
    env["LC_ALL"] = "C.UTF-8"
    env.update({k: str(v) for k, v in extra.items()})
    return env


def as_sample():
    """For preexec_fn: what a sample starts with wherever the test runs."""
    for sig in (signal.SIGINT, signal.SIGQUIT, signal.SIGPIPE, signal.SIGTERM):
        signal.signal(sig, signal.SIG_DFL)
    resource.setrlimit(resource.RLIMIT_CORE, (0, 0))


def start(argv, env=None, **kwargs):
    """Start argv as a sample is started; argv[0] may be a deliverable's name."""
    argv = list(argv)
    if "/" not in argv[0] and (BIN / argv[0]).exists():
        argv[0] = sample(argv[0])
    kwargs.setdefault("stdin", subprocess.PIPE)
    kwargs.setdefault("stdout", subprocess.PIPE)
    kwargs.setdefault("stderr", subprocess.PIPE)
    return subprocess.Popen(argv, env=env or clean_env(), preexec_fn=as_sample,
                            **kwargs)


def run(argv, stdin=b"", env=None, timeout=20, **kwargs):
    """Run a sample to its end; returns the CompletedProcess (bytes)."""
    proc = start(argv, env=env, **kwargs)
    try:
        out, err = proc.communicate(stdin, timeout=timeout * PATIENCE)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
    return subprocess.CompletedProcess(proc.args, proc.returncode, out, err)


def wait_for(predicate, timeout=10.0, interval=0.02, what="condition"):
    """Poll predicate until it returns something true; returns that. The
    timeout is the native one: PATIENCE stretches it."""
    timeout *= PATIENCE
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError(f"timed out after {timeout} s waiting for {what}")
        time.sleep(interval)


class Reader:
    """Collects what a file descriptor delivers, as it comes."""

    def __init__(self, fd):
        self.fd = fd
        self.data = b""
        self.closed = False

    def pump(self, timeout=0.0):
        while not self.closed:
            ready, _, _ = select.select([self.fd], [], [], timeout)
            if not ready:
                return
            try:
                chunk = os.read(self.fd, 65536)
            except OSError:  # a pty whose other side has gone
                chunk = b""
            if not chunk:
                self.closed = True
                return
            self.data += chunk
            timeout = 0.0

    def until(self, text, timeout=10.0, since=0):
        """Wait until text (bytes or str) has arrived, after the first `since`
        bytes; returns the data from there on."""
        if isinstance(text, str):
            text = text.encode()
        deadline = time.monotonic() + timeout * PATIENCE
        while text not in self.data[since:]:
            left = deadline - time.monotonic()
            if left <= 0 or self.closed:
                raise AssertionError(f"{text!r} did not arrive; got {self.data!r}")
            self.pump(min(left, 0.1))
        return self.data[since:]

    def quiet(self, seconds):
        """Read for a short while; returns what arrived in that time."""
        before = len(self.data)
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline and not self.closed:
            self.pump(deadline - time.monotonic())
        return self.data[before:]

    def rest(self, timeout=10.0):
        deadline = time.monotonic() + timeout * PATIENCE
        while not self.closed and time.monotonic() < deadline:
            self.pump(0.1)
        return self.data


def proc_state(pid):
    """The one-letter state of a process (R, S, Z, ...), or None once it is gone."""
    try:
        stat = Path(f"/proc/{pid}/stat").read_text()
    except (FileNotFoundError, ProcessLookupError):
        return None
    return stat.rsplit(")", 1)[1].split()[0]


def children(pid):
    try:
        text = Path(f"/proc/{pid}/task/{pid}/children").read_text()
    except FileNotFoundError:
        return []
    return [int(c) for c in text.split()]


def exit_code_of_zombie(pid):
    """The wait status a zombie holds for its parent (the last field of stat)."""
    stat = Path(f"/proc/{pid}/stat").read_text()
    return int(stat.rsplit(")", 1)[1].split()[-1])


def filtered(data, patterns):
    """Output with what varies from run to run made constant: each
    (compiled pattern, replacement) in turn."""
    for pattern, repl in patterns:
        data = pattern.sub(repl, data)
    return data


def expected(test_file, name):
    """The expected-output file `name` kept beside the test in expected/."""
    return (Path(test_file).parent / "expected" / name).read_bytes()


class Terminal:
    """A command in a terminal of its own (a tmux server of this test run),
    read as a person sees it and typed into with keys."""

    made = itertools.count()

    def __init__(self, command, width=120, height=50, cwd=None, env=None):
        # a server of its own: one that another Terminal has just killed may
        # still be going, and refuses a session
        self.tmux = ["tmux", "-L", f"lab-test-{os.getpid()}-{next(Terminal.made)}", "-f", "/dev/null"]
        subprocess.run([*self.tmux, "new-session", "-d", "-x", str(width), "-y", str(height),
                        *(["-c", str(cwd)] if cwd else []), command],
                       check=True, env=env or clean_env())

    def screen(self):
        """All that the terminal showed: its scroll-back too."""
        return subprocess.run([*self.tmux, "capture-pane", "-p", "-S", "-"], capture_output=True,
                              text=True).stdout

    def shows(self, text, timeout=20):
        """Wait until the screen shows text; returns the screen."""
        return wait_for(lambda: text in (s := self.screen()) and s, timeout=timeout,
                        what=f"{text!r} on the terminal")

    def keys(self, *keys):
        subprocess.run([*self.tmux, "send-keys", *keys], check=True)

    def ended(self):
        return subprocess.run([*self.tmux, "has-session"], capture_output=True).returncode != 0

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        subprocess.run([*self.tmux, "kill-server"], capture_output=True)
