"""serve/classview.py -- the class's progress as the teacher's page shows it,
read from each learner's own record.

Takes the server's checkout (its course/: record.summary reads a record,
answers gives the worksheets and their parts, progress a part's state as
./lab progress says it), the roster and the layout. Gives the worksheets'
outline (OUTLINE), learner_record(home) (a learner's record, or None),
stamp(home) (what changes when the record does), Watcher (the snapshot of the
class, read again where a record changed) and csv_text(snapshot).

A record is the file the learner's ./lab check writes in their home
(.local/state/lab/course.db), which the learner can replace by anything:
each step of its path is opened without following links, and it must be a
plain file; SQLite reads it through that open file, read-only.
"""

import csv
import io
import os
import stat
import sys
from pathlib import Path

TOP = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(TOP / "course"))
import answers  # noqa: E402
import progress  # noqa: E402
import record  # noqa: E402

RECORD = (".local", "state", "lab", "course.db")
OUTLINE = {
    "sheets": [{"id": name, "title": sheet["title"]} for name, sheet in answers.SHEETS.items()],
    "parts": [{"id": p["id"], "sheet": p["sheet"], "what": p.get("what", ""),
               "kind": p.get("kind", "number")} for p in answers.DATA["part"]],
}


def open_record(home):
    """An open descriptor of the record in home, or None."""
    try:
        fd = os.open(home, os.O_PATH | os.O_DIRECTORY | os.O_NOFOLLOW)
    except OSError:
        return None
    try:
        for step in RECORD[:-1]:
            nxt = os.open(step, os.O_PATH | os.O_DIRECTORY | os.O_NOFOLLOW, dir_fd=fd)
            os.close(fd)
            fd = nxt
        found = os.open(RECORD[-1], os.O_RDONLY | os.O_NOFOLLOW | os.O_NONBLOCK, dir_fd=fd)
    except OSError:
        return None
    finally:
        os.close(fd)
    if not stat.S_ISREG(os.fstat(found).st_mode):
        os.close(found)
        return None
    return found


def stamp(home):
    fd = open_record(home)
    if fd is None:
        return None
    try:
        st = os.fstat(fd)
        return st.st_mtime_ns, st.st_size, st.st_ino
    finally:
        os.close(fd)


def learner_record(home):
    """record.summary of the record in home; an empty one where there is
    none yet, None where it cannot be read."""
    fd = open_record(home)
    if fd is None:
        return {"parts": {}, "last": None}
    try:
        return record.summary(f"/proc/self/fd/{fd}")
    except Exception:  # a file that is no record (SQLite's errors, bad rows)
        return None
    finally:
        os.close(fd)


def part_view(pid, mine):
    """What the teacher's page shows of one part of a learner's record."""
    return {"state": progress.state(pid, mine).split()[0], "done": progress.done(pid, mine),
            "tries": mine.get("tries", 0), "hints": mine.get("hints", 0),
            "answers": [a["text"] for a in mine.get("answers", [])][-5:],
            "words": [w["text"] for w in mine.get("words", [])],
            "predictions": [p["text"] for p in mine.get("predictions", [])],
            "last": mine.get("last")}


class Watcher:
    """The class as the teacher's page shows it, each learner's record read
    again only where it changed."""

    def __init__(self, layout, roster):
        self.layout = layout
        self.roster = roster
        self.stamps = {}
        self.views = {}
        self.online = set()  # learners whose page has a terminal open
        self.version = 0
        self.shown = None

    def learner_view(self, number, name):
        home = self.layout.home(number)
        summary = learner_record(home) if home.is_dir() else {"parts": {}, "last": None}
        if summary is None:
            return {"number": number, "name": name, "unreadable": True, "parts": {}, "last": None}
        parts = {pid: part_view(pid, mine) for pid, mine in summary["parts"].items()
                 if pid in answers.PARTS}
        return {"number": number, "name": name, "parts": parts, "last": summary["last"]}

    def refresh(self, learners):
        """True where anything the page shows of learners ([(number, name)],
        the roster's) has changed since last time."""
        changed = False
        for number, name in learners:
            now = stamp(self.layout.home(number))
            if number not in self.views or now != self.stamps.get(number):
                self.stamps[number] = now
                self.views[number] = self.learner_view(number, name)
                changed = True
        shown = (sorted(self.views), sorted(self.online))
        if shown != self.shown:
            self.shown, changed = shown, True
        if changed:
            self.version += 1
        return changed

    def snapshot(self):
        learners = [dict(view, online=number in self.online)
                    for number, view in sorted(self.views.items())]
        return {"version": self.version, **OUTLINE, "learners": learners}


def cell(text):
    """A cell as a spreadsheet takes it: never a formula."""
    text = str(text if text is not None else "")
    return "'" + text if text[:1] in ("=", "+", "-", "@", "\t", "\r") else text


def csv_text(snapshot):
    """The class's progress as CSV: a row for each learner and part."""
    out = io.StringIO()
    w = csv.writer(out)
    w.writerow(["learner", "worksheet", "part", "what", "state", "done", "tries", "hints",
                "words", "predictions", "last"])
    sheets = {s["id"]: s["title"] for s in snapshot["sheets"]}
    for learner in snapshot["learners"]:
        for part in snapshot["parts"]:
            mine = learner["parts"].get(part["id"], {})
            w.writerow([cell(v) for v in (
                learner["name"], sheets[part["sheet"]], part["id"], part["what"],
                mine.get("state", "-"), "yes" if mine.get("done") else "no",
                mine.get("tries", 0), mine.get("hints", 0), " | ".join(mine.get("words", [])),
                " | ".join(mine.get("predictions", [])), mine.get("last") or "")])
    return out.getvalue()
