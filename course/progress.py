"""course/progress.py -- the learner's record as the learner reads it, as a
file to hand in, and as JSON for other programs: ./lab progress [--json |
--export FILE [--name NAME]].

Takes the learner's record (course/record.py), the worksheets' parts
(course/answers.py), and from ./lab where the samples run (LAB_ROUTE: empty
where natively, else the guest and why). Gives state and done (a part's
state in the record) and main(args).

Without options: each worksheet's parts, done, tried (how often), answered
in words, predicted and ran, and the hints taken. --export writes the
learner's name (--name, else the account's full name or login), when it was
written, this machine's facts (its release, kernel, processor, C library,
and whether the samples run natively or in the guest), each worksheet's
count of parts done, and every part's record; the file is written beside
its place, read back and compared, then moved there: a failure leaves
nothing under its name. --json: the record as course/record.py's summary.
"""

import json
import os
import platform
import pwd
import sys
import tempfile
from pathlib import Path

import answers
import record
from answers import DATA, PARTS, SHEETS


def counted(n, one, many):
    return f"{n} {one if n == 1 else many}"


def state(pid, mine):
    """A part's state in the record, in a few words: done, tried (how often),
    answered in words, predicted then ran; the hints taken."""
    kind = PARTS[pid].get("kind", "number")
    extra = [counted(mine["hints"], "hint", "hints")] if mine.get("hints") else []
    if kind == "predict":
        said = ("ran" if mine.get("ran") and mine.get("predictions") else
                "predicted" if mine.get("predictions") else "-")
    elif kind == "prose":
        said = "answered" if mine.get("words") else "-"
    else:
        said = "done" if mine.get("done") else "tried" if mine.get("tries") else "-"
        if mine.get("tries"):
            extra.insert(0, counted(mine["tries"], "try", "tries"))
    return said + (f" ({', '.join(extra)})" if extra else "")


def done(pid, mine):
    return state(pid, mine).split()[0] in ("done", "answered", "ran")


def progress_lines(parts):
    for name, sheet in SHEETS.items():
        pids = [p["id"] for p in DATA["part"] if p["sheet"] == name]
        mine = {pid: parts.get(pid, {}) for pid in pids}
        finished = sum(1 for pid in pids if done(pid, mine[pid]))
        tried = sum(1 for pid in pids if not done(pid, mine[pid]) and state(pid, mine[pid]) != "-")
        hints = sum(mine[pid].get("hints", 0) for pid in pids)
        yield (f"{sheet['title']} ({sheet['file']}): {finished} of {len(pids)} done, {tried} tried, "
               f"{counted(hints, 'hint', 'hints')} taken")
        questions = {}
        for pid in pids:
            questions.setdefault(answers.question_of(pid), []).append(pid)
        for question, group in questions.items():
            cells = [f"{pid[len(question):]} {state(pid, mine[pid])}".lstrip() for pid in group]
            yield f"  {question:<4}" + "   ".join(cells)
    yield ("(done: right; answered: in words, kept with the model answer shown; predicted, then "
           "ran: a change; -: not yet)")


def learner_name():
    entry = pwd.getpwuid(os.getuid())
    return entry.pw_gecos.split(",")[0].strip() or entry.pw_name


def release():
    try:
        for line in Path("/etc/os-release").read_text().splitlines():
            if line.startswith("PRETTY_NAME="):
                return line.split("=", 1)[1].strip('"')
    except OSError:
        pass
    return "unknown"


def machine():
    route = os.environ.get("LAB_ROUTE", "")
    return {"release": release(), "kernel": platform.release(), "processor": platform.machine(),
            "c_library": " ".join(platform.libc_ver()) or "unknown",
            "samples_run": route or "natively"}


def handed_in(summary, name):
    sheets = {}
    for sheet, about in SHEETS.items():
        pids = [p["id"] for p in DATA["part"] if p["sheet"] == sheet]
        sheets[sheet] = {"title": about["title"], "parts": len(pids),
                         "done": sum(1 for p in pids if done(p, summary["parts"].get(p, {})))}
    return {"learner": name, "written": record.now(), "machine": machine(), "sheets": sheets,
            "last": summary["last"], "parts": summary["parts"]}


def write_whole(path, text):
    """text into path: written beside it, read back, then moved into place."""
    path = Path(path).absolute()
    fd, part = tempfile.mkstemp(prefix=f".{path.name}.", dir=path.parent)
    try:
        with os.fdopen(fd, "w") as f:
            f.write(text)
            f.flush()
            os.fsync(f.fileno())
        if Path(part).read_text() != text:
            raise OSError(f"{path}: what was written does not read back whole")
        os.chmod(part, 0o644)
        os.replace(part, path)
    except BaseException:
        Path(part).unlink(missing_ok=True)
        raise


def main(args):
    if not args:
        for line in progress_lines(record.summary()["parts"]):
            print(line)
        return 0
    if args == ["--json"]:
        print(json.dumps(record.summary(), indent=1, sort_keys=True))
        return 0
    if len(args) not in (2, 4) or (len(args) == 4 and args[2] != "--name") or not args[1]:
        print("lab: usage: ./lab progress [--json | --export FILE [--name NAME]]", file=sys.stderr)
        return 2
    name = args[3].strip() if len(args) == 4 else learner_name()
    if not name or len(name) > 200 or not name.isprintable():
        print("lab: --name: a name of 1 to 200 printable characters", file=sys.stderr)
        return 2
    text = json.dumps(handed_in(record.summary(), name), indent=1, sort_keys=True) + "\n"
    try:
        write_whole(args[1], text)
    except OSError as e:
        print(f"lab: {args[1]} was not written: {e.strerror or e}", file=sys.stderr)
        return 1
    print(f"{args[1]}: the record of {name}, {len(text)} bytes: hand this file in")
    return 0
