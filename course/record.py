"""course/record.py -- the learner's record: every answer, hint, answer in
words, prediction and run, each with its time, kept in one SQLite file.

Takes the record's path: $XDG_STATE_HOME/lab/course.db (or
~/.local/state/lab/course.db), or the one given. A record that an earlier
version of the suite kept as course.json beside it is taken in once.

Gives Record (add, next_hint, events, parts) and summary(path), the record
as a dict for ./lab progress --json, --export and the class server's
teacher's page:

    {"parts": {ID: {"done": bool, "tries": int, "hints": int,
                    "answers": [{"text", "verdict", "at"}, ...],
                    "words": [{"text", "at"}, ...],
                    "predictions": [{"text", "at"}, ...],
                    "ran": [at, ...], "last": at}},
     "last": at or None}

Any number of ./lab check, hint and progress may run at once: each change is
one transaction (SQLite's own locking), so nothing is lost, and a right
answer stays right whatever comes after it.
"""

import json
import os
import sqlite3
import time
from pathlib import Path

KINDS = ("answer", "hint", "words", "prediction", "ran")
SCHEMA = """
CREATE TABLE IF NOT EXISTS event (
  id INTEGER PRIMARY KEY,
  part TEXT NOT NULL,
  kind TEXT NOT NULL,
  text TEXT NOT NULL DEFAULT '',
  verdict TEXT NOT NULL DEFAULT '',
  at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS meta (key TEXT PRIMARY KEY, value TEXT NOT NULL);
"""


def default_path():
    state = os.environ.get("XDG_STATE_HOME") or os.path.join(os.path.expanduser("~"), ".local", "state")
    return Path(state) / "lab" / "course.db"


def now(seconds=None):
    """A time as the record keeps it: UTC, to the second, ISO 8601."""
    return time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime(seconds))


class Record:
    def __init__(self, path=None, write=True):
        self.path = Path(path or default_path())
        if write:
            self.path.parent.mkdir(parents=True, exist_ok=True)
        elif not self.path.exists():
            self.db = None
            return
        uri = f"{self.path.as_uri()}?mode={'rwc' if write else 'ro'}"
        # isolation_level None: each transaction is begun by hand, IMMEDIATE
        # where it writes, so that a read and the write it decides are one
        self.db = sqlite3.connect(uri, uri=True, timeout=120, isolation_level=None)
        if write:
            self.db.executescript(SCHEMA)
            self._take_old_record()

    def close(self):
        if self.db is not None:
            self.db.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def _begin(self):
        self.db.execute("BEGIN IMMEDIATE")

    def add(self, part, kind, text="", verdict=""):
        """One event of the part, now; returns its time."""
        assert kind in KINDS, kind
        at = now()
        self._begin()
        self.db.execute("INSERT INTO event (part, kind, text, verdict, at) VALUES (?, ?, ?, ?, ?)",
                        (part, kind, text, verdict, at))
        self.db.execute("COMMIT")
        return at

    def next_hint(self, part, count):
        """The number (from 1) of the part's next hint, taken now and kept;
        0 where all count hints are taken."""
        self._begin()
        taken = self.db.execute("SELECT COUNT(*) FROM event WHERE part = ? AND kind = 'hint'",
                                (part,)).fetchone()[0]
        if taken >= count:
            self.db.execute("COMMIT")
            return 0
        self.db.execute("INSERT INTO event (part, kind, text, verdict, at) VALUES (?, 'hint', ?, '', ?)",
                        (part, str(taken + 1), now()))
        self.db.execute("COMMIT")
        return taken + 1

    def events(self, part=None):
        """[(part, kind, text, verdict, at)], oldest first."""
        if self.db is None:
            return []
        where, args = ("WHERE part = ?", (part,)) if part else ("", ())
        return self.db.execute(f"SELECT part, kind, text, verdict, at FROM event {where} ORDER BY id",
                               args).fetchall()

    def parts(self):
        """{ID: what the record holds of it}, as summary() gives it."""
        parts = {}
        for part, kind, text, verdict, at in self.events():
            mine = parts.setdefault(part, {"done": False, "tries": 0, "hints": 0, "answers": [],
                                           "words": [], "predictions": [], "ran": [], "last": at})
            mine["last"] = at
            if kind == "answer":
                mine["tries"] += 1
                mine["done"] = mine["done"] or verdict == "right"
                mine["answers"].append({"text": text, "verdict": verdict, "at": at})
            elif kind == "hint":
                mine["hints"] += 1
            elif kind == "words":
                mine["words"].append({"text": text, "at": at})
            elif kind == "prediction":
                mine["predictions"].append({"text": text, "at": at})
            else:
                mine["ran"].append(at)
        return parts

    def _take_old_record(self):
        """course.json of an earlier version (tries, done, hints, answered,
        per part): taken in once, as events at that file's time."""
        old = self.path.with_name("course.json")
        self._begin()
        taken = self.db.execute("SELECT value FROM meta WHERE key = 'took course.json'").fetchone()
        if taken or not old.exists():
            self.db.execute("COMMIT")
            return
        try:
            parts = json.loads(old.read_text())
            at = now(old.stat().st_mtime)
        except (OSError, ValueError):
            parts, at = {}, now()
        rows = []
        for part, mine in parts.items() if isinstance(parts, dict) else ():
            tries, right = int(mine.get("tries", 0)), bool(mine.get("done"))
            rows += [(part, "answer", "", "wrong", at)] * (tries - right)
            rows += [(part, "answer", "", "right", at)] * right
            rows += [(part, "hint", str(n + 1), "", at) for n in range(int(mine.get("hints", 0)))]
            if mine.get("answered"):
                rows.append((part, "words", "(kept by an earlier version: the words were not)", "", at))
        self.db.executemany("INSERT INTO event (part, kind, text, verdict, at) VALUES (?, ?, ?, ?, ?)",
                            rows)
        self.db.execute("INSERT INTO meta VALUES ('took course.json', ?)", (now(),))
        self.db.execute("COMMIT")


def summary(path=None):
    """The record at path (default: the learner's) as a dict; a record that
    is not there is empty. Opens it for reading only."""
    with Record(path, write=False) as record:
        parts = record.parts()
    last = max((p["last"] for p in parts.values()), default=None)
    return {"parts": parts, "last": last}
