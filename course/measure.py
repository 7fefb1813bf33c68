"""course/measure.py -- what the programs show for a part, on this machine,
now: the part's command run as a learner would run it (to a pipe or at a
terminal, with keys typed and signals sent), and the value taken from its
output.

Takes a part of course/questions/ (answers.PARTS) and, for a part whose
answer is an argument to try, the learner's answer. Gives measure(part,
answer) and Unmeasurable. ./lab measure runs it where the samples run (in the
guest where this kernel runs no i386 program).
"""

import os
import pty
import re
import select
import signal
import subprocess
import tempfile
import time
from pathlib import Path

from answers import TOP, canon

LAB = TOP / "lab"


class Unmeasurable(Exception):
    pass


# --- what the programs show ----------------------------------------------------

def environment(work, answer):
    env = {k: v for k, v in os.environ.items()
           if k not in ("DEBUGINFOD_URLS", "GTK_MODULES", "GTK2_RC_FILES", "LD_PRELOAD")}
    env.update(BIN=str(TOP / "build" / "bin"), LAB=str(LAB), WORK=work, LC_ALL="C.UTF-8")
    if answer is not None:
        env["ANSWER"] = answer
    return env


def as_sample(terminal=False):
    """What a sample starts with, as at a shell: default dispositions, a
    process group of its own (signals go to it all; at a terminal, a session
    whose terminal it is), no core file unless the command asks for one."""
    import fcntl
    import resource
    import termios

    for sig in (signal.SIGINT, signal.SIGQUIT, signal.SIGPIPE, signal.SIGTERM):
        signal.signal(sig, signal.SIG_DFL)
    resource.setrlimit(resource.RLIMIT_CORE, (0, resource.getrlimit(resource.RLIMIT_CORE)[1]))
    if terminal:
        os.setsid()
        fcntl.ioctl(0, termios.TIOCSCTTY, 0)
    else:
        os.setpgid(0, 0)


def command_of(part, work):
    """The bash command that shows the part: `run` as it stands, or the
    program under gdb with the part's `gdb` commands."""
    if "gdb" in part:
        script = Path(work) / "commands.gdb"
        script.write_text(part["gdb"])
        return (f'gdb -q -nx -batch -x "$WORK/commands.gdb" --args {part["program"]}')
    return part["run"]


def needs(part):
    """The build's targets that the part's command runs (its "$BIN/NAME"s),
    or None where it may run anything (./lab itself, a script, a sample by
    another path): then all of them."""
    text = f'{part.get("run", "")} {part.get("program", "")}'
    names = re.findall(r'\$BIN/([\w.+-]+)"', text)
    if "$LAB" in text or ".sh" in text or text.count("$BIN") != len(names):
        return None
    # (an object file is copied into build/bin by its target NAME-object)
    return sorted({f"{name[:-2]}-object" if name.endswith(".o") else name for name in names})


def start(part, work, answer):
    argv = ["bash", "-c", command_of(part, work)]
    kwargs = dict(cwd=TOP, env=environment(work, answer), preexec_fn=as_sample)
    if part.get("to") == "terminal":
        master, slave = pty.openpty()
        kwargs["preexec_fn"] = lambda: as_sample(terminal=True)
        proc = subprocess.Popen(argv, stdin=slave, stdout=slave, stderr=slave, **kwargs)
        os.close(slave)
        return proc, master
    proc = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                            stderr=subprocess.STDOUT, **kwargs)
    return proc, proc.stdout.fileno()


def read_some(fd, timeout):
    ready, _, _ = select.select([fd], [], [], timeout)
    if not ready:
        return b""
    try:
        return os.read(fd, 65536) or None
    except OSError:  # a terminal whose other side has gone
        return None


def perform(part, answer=None):
    """Run what shows the part; returns (its output as text, its status as a
    shell gives it: 128+N for a death by signal N)."""
    patience = float(os.environ.get("LAB_CHECK_PATIENCE", "1")) * part.get("patience", 1)
    with tempfile.TemporaryDirectory(prefix="lab-check-") as work:
        proc, fd = start(part, work, answer)
        out, deadline = b"", time.monotonic() + 120 * patience
        steps = list(part.get("steps", []))
        if proc.stdin is not None and not steps:
            proc.stdin.write(part.get("stdin", "").encode())
            proc.stdin.close()
        while True:
            while steps and steps[0][0] != "wait":
                action, arg = steps.pop(0)
                if action == "signal":
                    os.killpg(proc.pid, getattr(signal, f"SIG{arg}"))
                elif action == "type":
                    proc.stdin.write(arg.encode())
                    proc.stdin.flush()
                elif action == "pause":  # (a text has come: let its write return)
                    time.sleep(float(arg) * patience)
                if not steps:
                    proc.stdin.close()
            if steps and steps[0][1].encode() in out:
                steps.pop(0)
                continue
            chunk = read_some(fd, 0.1)
            if chunk is None:
                break
            out += chunk
            if time.monotonic() > deadline:
                break
        try:
            status = proc.wait(timeout=max(deadline - time.monotonic(), 1))
        except subprocess.TimeoutExpired:
            os.killpg(proc.pid, signal.SIGKILL)
            proc.wait()
            raise Unmeasurable(f"{part['id']}: the programs did not end in time") from None
        if fd != (proc.stdout.fileno() if proc.stdout else None):
            os.close(fd)
        if steps:
            raise Unmeasurable(f"{part['id']}: {steps[0][1]!r} never came")
    text = out.decode(errors="replace").replace("\r\n", "\n")
    return text, 128 - status if status < 0 else status


TRANSFORMS = {
    "size": lambda v: int(v, 16) & ~7,
    "flags": lambda v: int(v, 16) & 7,
    "ord": lambda v: ord(v[0]),
    "hex": lambda v: int(v, 16),
}


def measure(part, answer=None):
    """What this machine shows for the part: {"values": [...]} (any of them
    is right), or for a part whose answer is an argument to try,
    {"accepts": bool}."""
    text, status = perform(part, answer)
    if part.get("kind") == "arg":
        shown = re.search(part["take"], text, re.M) is not None
        return {"accepts": shown != part.get("absent", False)}
    if part.get("status"):
        return {"values": [status]}
    found = re.findall(part["take"], text, re.M)
    pick = part.get("pick", "only")
    if not found or (pick == "only" and len(found) != 1):
        raise Unmeasurable(f"{part['id']}: the programs did not show it as expected "
                           f"({len(found)} matches); their output:\n{text[-2000:]}")
    transform = TRANSFORMS.get(part.get("transform"), lambda v: v)
    if pick == "growth":
        values = [int(found[-1]) - int(found[0])]
    elif pick == "count":
        values = [len(found)]
    elif pick == "above-main":  # a backtrace's frames: the one that main called
        if "main" not in found[1:]:
            raise Unmeasurable(f"{part['id']}: no frame of main's in:\n{text[-2000:]}")
        values = [found[found.index("main", 1) - 1]]
    elif pick == "all":
        values = [" ".join(found)]
    else:
        values = [transform(found[-1] if pick == "last" else found[0])]
        if part.get("kind") == "word":  # the whole line that shows it counts too
            lines = [m.group(0) for m in re.finditer(part["take"], text, re.M)]
            values.append(lines[-1] if pick == "last" else lines[0])
    return {"values": [canon(part, v) for v in values]}
