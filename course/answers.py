"""course/answers.py -- the course's questions, and answers as values that
compare: what a careful marker would count as the same answer.

Takes course/questions/ (every part of every question: what kind of answer
it wants, how this machine shows it, its hints) and docs/teacher/
where the copy has it (the model answers of the parts answered in words, and
their marking points).

Gives DATA, SHEETS, PARTS, part_id (an ID in any case), canon (a text as the
value its part compares; None where it has none), refusal (why an answer is
refused for its form, whatever its value), words_refusal (the same for an
answer in words), fingerprint, and model_answer.
"""

import hashlib
import os
import re
import tomllib
from pathlib import Path

HERE = Path(__file__).resolve().parent
# The checkout as ./lab names it (maybe through a symbolic link): the samples
# run under that name, as ./lab run starts them.
TOP = Path(os.environ.get("LAB_TOP") or HERE.parent)
TEACHER = TOP / "docs" / "teacher"  # a page per worksheet
QUESTIONS = HERE / "questions"


def load():
    """course/questions/sheets.toml, with every sheet's parts, in order, each
    part knowing its sheet."""
    data = tomllib.loads((QUESTIONS / "sheets.toml").read_text())
    data["part"] = []
    for name, sheet in data["sheet"].items():
        for file in sheet["parts"]:
            parts = tomllib.loads((QUESTIONS / file).read_text())["part"]
            data["part"] += [{**part, "sheet": name} for part in parts]
    return data


DATA = load()
SHEETS = DATA["sheet"]
PARTS = {p["id"]: p for p in DATA["part"]}
IN_WORDS = ("prose", "predict")  # answered in words: compared, never checked
FOLDED = {pid.casefold(): pid for pid in PARTS}

# A byte by its name, where a question takes a number or a name (case and
# quotes aside): what a careful marker reads as the same byte.
BYTES = {"nul": 0, "null": 0, "\\0": 0, "^@": 0, "\\x00": 0,
         "newline": 10, "lf": 10, "line feed": 10, "linefeed": 10, "\\n": 10, "^j": 10,
         "cr": 13, "carriage return": 13, "\\r": 13, "^m": 13,
         "tab": 9, "\\t": 9, "^i": 9, "space": 32, "blank": 32}
WORDS_AT_LEAST = 3  # an answer in words: a few words at least


def part_id(text):
    """The part that text names, in any case (p2a: P2a); None if none."""
    return FOLDED.get(text.casefold())


def number(part, t):
    t = re.sub(r"(?<=\d)[,_](?=\d)", "", t)
    try:
        if re.fullmatch(r"-?0[xX][0-9a-fA-F]+", t):
            return int(t, 16)
        return int(t, part.get("base", 10))
    except ValueError:
        return None


def named(part, t):
    """A value given by name: the part's own names (flags may be joined with
    | or +), or a byte's name where the part takes a byte; else None."""
    names = {k.casefold(): v for k, v in part.get("names", {}).items()}
    if part.get("kind") == "byte":
        names = BYTES | names
    t = t.casefold()
    if t in names:
        return names[t]
    pieces = [p for p in re.split(r"\s*[|+]\s*", t) if p]
    if part.get("combine") and len(pieces) > 1 and all(p in names for p in pieces):
        value = 0
        for p in pieces:
            value |= names[p]
        return value
    return None


def canon(part, text):
    """text as the value the part's kind compares, or None where it is none."""
    kind = part.get("kind", "number")
    if isinstance(text, int):  # measured, and made a number already
        return text
    t = str(text).strip().strip("`'\"").strip()
    if not t:
        return None
    if (value := named(part, t)) is not None:
        return value
    if kind in ("number", "index", "byte"):
        if kind == "index" and (m := re.fullmatch(r"\w*\[(\d+)\]", t)):
            t = m.group(1)
        if kind == "byte" and re.fullmatch(r"'.'", str(text).strip()):
            return ord(str(text).strip()[1])
        return number(part, t)
    if kind == "word":
        if part.get("fold"):  # a register: %RDI, rdi
            t = t.lower().lstrip("%")
        t = " ".join(t.split())  # a whole line, as a shell passes its words
        return t.removesuffix("()") or None
    if kind == "words":
        return " ".join(sorted({w.removesuffix("()") for w in re.split(r"[\s,]+", t) if w}))
    if kind == "line":
        return " ".join(t.split())
    if kind == "size":
        m = re.fullmatch(r"(\d+)\s*(?:x|X|by|×)\s*(\d+)", t)
        return f"{m.group(1)}x{m.group(2)}" if m else None
    if kind == "yesno":
        return {"yes": "yes", "y": "yes", "no": "no", "n": "no"}.get(t.lower())
    return t


def refusal(part, answer):
    """Why answer is refused for its form (the question rules it out, or it
    is no value of the part's kind), in words for the learner; None where
    its value is to be compared."""
    for ruled_out, why in part.get("refuse", {}).items():
        if answer.strip().strip("`'\"") == ruled_out:
            return why
    if part.get("kind") == "arg" or "sha256" in part:
        return None
    if canon(part, answer) is None:
        return f"'{answer}' is not {DATA['kinds'][part.get('kind', 'number')]}"
    return None


def words_refusal(answer):
    """Why an answer in words is not kept: fewer than a few words."""
    words = [w for w in answer.split() if re.search(r"\w", w)]
    if len(words) < WORDS_AT_LEAST:
        return f"write it in words, a sentence at least ({WORDS_AT_LEAST} words or more)"
    return None


def fingerprint(value):
    return hashlib.sha256(str(value).encode()).hexdigest()


def model_answer(pid):
    """The teacher's page's model answer to the part, with its marking
    points: its own entry (**ID.**), never its question's; None where this
    copy has no teacher's page or no entry."""
    try:
        page = "\n".join(p.read_text() for p in sorted(TEACHER.glob("*.md")))
    except OSError:
        return None
    m = re.search(rf"^\*\*{re.escape(pid)}\.\*\*(.*?)(?=^\*\*|^#|^\||\Z)", page, re.M | re.S)
    return m.group(1).strip() if m else None


def question_of(pid):
    return re.match(r"[A-Z]+\d*", pid).group(0)
