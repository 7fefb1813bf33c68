"""serve/roster.py -- the class: its code, the teacher's key, the learners
and their sessions, kept where a server started again finds them.

Takes the layout (serve/layout.py): class.json (the code and the teacher's
key, 0600) and class.db (SQLite: each learner's name, number and return key,
each session; keys and session tokens as their SHA-256 only).

Gives Roster: code, teacher_key, refusal(name) (why a name is refused, or
None), sign_in(code, name, key) (a Result: the learner, a new session, a
refusal and whether it counts as a wrong guess), teacher_session(key),
session(token) (("learner", number), ("teacher", None), or (None, why)),
end(token), learners() and return_key(number) (made anew: the old one stops
working); and Throttle, which slows down wrong guesses from one address.

A learner is known by their name (compared without regard to case); the
first sign-in with a name takes it and gets a return key, which signs in
with that name from another device. A session is a random token in a
cookie that lasts `hours`; the learner's page shows the return key.
"""

import asyncio
import hashlib
import hmac
import json
import os
import re
import secrets
import sqlite3
import time
import unicodedata
from collections import namedtuple

CODE_LETTERS = "ABCDEFGHJKLMNPQRSTUVWXYZ23456789"
KEY_LETTERS = "abcdefghjkmnpqrstuvwxyz23456789"
NAME_MAX = 40
SCHEMA = """
CREATE TABLE IF NOT EXISTS learner (number INTEGER PRIMARY KEY, name TEXT NOT NULL,
  folded TEXT NOT NULL UNIQUE, key_hash TEXT NOT NULL, created REAL NOT NULL);
CREATE TABLE IF NOT EXISTS session (token_hash TEXT PRIMARY KEY, learner INTEGER,
  expires REAL NOT NULL);
"""
Result = namedtuple("Result", "number token key refusal wrong_guess", defaults=(None,) * 5)


def digest(text):
    return hashlib.sha256(text.encode()).hexdigest()


def random_text(letters, n):
    return "".join(secrets.choice(letters) for _ in range(n))


def canonical_code(code):
    return re.sub(r"[\s-]", "", code or "").upper()


def tidy(name):
    return " ".join(unicodedata.normalize("NFC", name or "").split())


class Roster:
    def __init__(self, layout, code=None, teacher_key=None, hours=12.0):
        self.layout = layout
        self.hours = hours
        saved = {}
        if layout.class_file.exists():
            saved = json.loads(layout.class_file.read_text())
        self.code = canonical_code(code) or saved.get("code") or random_text(CODE_LETTERS, 6)
        self.teacher_key = teacher_key or saved.get("teacher_key") or secrets.token_urlsafe(18)
        if (self.code, self.teacher_key) != (saved.get("code"), saved.get("teacher_key")):
            part = layout.class_file.with_suffix(".part")
            fd = os.open(part, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
            with os.fdopen(fd, "w") as f:
                json.dump({"code": self.code, "teacher_key": self.teacher_key}, f)
            os.replace(part, layout.class_file)
        self.db = sqlite3.connect(layout.db, isolation_level=None)
        self.db.executescript(SCHEMA)
        os.chmod(layout.db, 0o600)
        self.db.execute("DELETE FROM session WHERE expires < ?", (time.time() - 86400,))

    @staticmethod
    def refusal(name):
        """Why name cannot be a learner's name (a sentence), or None."""
        if not name:
            return "Type your name."
        if len(name) > NAME_MAX:
            return f"A name is {NAME_MAX} characters at most."
        if any(unicodedata.category(c).startswith("C") for c in name):
            return "A name has no control characters."
        if "/" in name or "\\" in name:
            return "A name has no slashes."
        if ".." in name:
            return "A name has no '..'."
        if re.search(r"[<>&\"`]", name):
            return "A name has no < > & \" or ` in it."
        if not re.fullmatch(r"[^\W_][\w '.-]*", name):
            return "A name is letters, digits, blanks, hyphens, apostrophes and full stops."
        return None

    def sign_in(self, code, name, key=""):
        if not hmac.compare_digest(canonical_code(code).encode(), self.code.encode()):
            return Result(refusal="That is not this class's code.", wrong_guess=True)
        name = tidy(name)
        why = self.refusal(name)
        if why:
            return Result(refusal=why)
        folded = name.casefold()
        row = self.db.execute("SELECT number, key_hash FROM learner WHERE folded = ?",
                              (folded,)).fetchone()
        new_key = None
        if row is None:
            new_key = self.new_key()
            try:
                number = self.db.execute(
                    "INSERT INTO learner (name, folded, key_hash, created) VALUES (?, ?, ?, ?)",
                    (name, folded, digest(new_key), time.time())).lastrowid
            except sqlite3.IntegrityError:  # taken meanwhile
                return Result(refusal="That name has just been taken: sign in again.")
        else:
            number, key_hash = row
            typed = re.sub(r"[\s-]", "", key or "").lower()
            if not typed:
                return Result(refusal="That name is taken. If it is yours, type your return "
                              "key too (it is at the top of your page).")
            if not hmac.compare_digest(digest(typed), key_hash):
                return Result(refusal="That is not the return key of that name.",
                              wrong_guess=True)
        return Result(number=number, token=self.new_session(number), key=new_key)

    def new_key(self):
        return random_text(KEY_LETTERS, 12)

    def return_key(self, number):
        """A new return key for learner number (the old one stops working)."""
        key = self.new_key()
        self.db.execute("UPDATE learner SET key_hash = ? WHERE number = ?", (digest(key), number))
        return key

    def new_session(self, number):
        token = secrets.token_urlsafe(32)
        self.db.execute("INSERT INTO session VALUES (?, ?, ?)",
                        (digest(token), number, time.time() + self.hours * 3600))
        return token

    def teacher_session(self, key):
        if not key or not hmac.compare_digest(key.encode(), self.teacher_key.encode()):
            return None
        return self.new_session(None)

    def session(self, token):
        """("learner", number) or ("teacher", None) for a live session;
        (None, "unknown") or (None, "expired") otherwise."""
        if not token or len(token) > 100:
            return None, "unknown"
        row = self.db.execute("SELECT learner, expires FROM session WHERE token_hash = ?",
                              (digest(token),)).fetchone()
        if row is None:
            return None, "unknown"
        if row[1] < time.time():
            return None, "expired"
        return ("teacher", None) if row[0] is None else ("learner", row[0])

    def end(self, token):
        self.db.execute("DELETE FROM session WHERE token_hash = ?", (digest(token or ""),))

    def learners(self):
        """[(number, name)] in the order they first signed in."""
        return self.db.execute("SELECT number, name FROM learner ORDER BY number").fetchall()

    def name(self, number):
        row = self.db.execute("SELECT name FROM learner WHERE number = ?", (number,)).fetchone()
        return row[0] if row else None


class Throttle:
    """Sign-ins from one address go one at a time, and a wrong guess (a class
    code, a return key) is answered later each time (a quarter of a second,
    doubling, up to 8 s), so that guessing is slow; a right sign-in waits
    for nothing but the guesses before it. An address that guesses nothing
    wrong for 10 minutes starts over."""

    def __init__(self):
        self.wrong = {}  # address -> (count, last)
        self.locks = {}

    def lock(self, address):
        if len(self.locks) > 10000:
            self.locks = {a: l for a, l in self.locks.items() if l.locked()}
        return self.locks.setdefault(address, asyncio.Lock())

    def delay(self, address):
        count, last = self.wrong.get(address, (0, 0))
        if time.monotonic() - last > 600:
            return 0.0
        return min(0.25 * 2 ** (count - 1), 8.0) if count else 0.0

    def count(self, address):
        count, last = self.wrong.get(address, (0, 0))
        if time.monotonic() - last > 600:
            count = 0
        if len(self.wrong) > 10000:
            self.wrong.clear()
        self.wrong[address] = (count + 1, time.monotonic())
