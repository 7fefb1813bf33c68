"""The teacher's pages (docs/teacher/): each row of their tables of exact
answers holds for the programs as built, on this machine, as ./lab check
measures it: | part | `answer` | where it holds |. A row for another C
library or gdb than this machine's is not this machine's to try; every part
that ./lab check can check has a row that is."""

import os
import re
import subprocess
import sys

import pytest

from harness import BIN, PATIENCE, ROOT

sys.path.insert(0, str(ROOT / "course"))
import answers  # noqa: E402  (course/answers.py)
import measure  # noqa: E402

PAGES = ROOT / "docs" / "teacher"
if not PAGES.exists():
    pytest.skip("a student's copy: no teacher's page", allow_module_level=True)
ROW = re.compile(r"^\| ([A-Z]\d+[a-z]?) \| `(.+)` \| (.+) \|$", re.M)
TEXT = "\n".join(p.read_text() for p in sorted(PAGES.glob("*.md")))
ROWS = ROW.findall(TEXT)
# P4a depends on where the checkout lies: the page says how it follows from
# the path, which gives it here
ROWS.append(("P4a", str(len(str(BIN / "basenamer")) - len("basenamer")), "all"))


def versions():
    """This machine's releases of what the answers depend on."""
    gdb = subprocess.run(["gdb", "--version"], capture_output=True, text=True).stdout
    return {"glibc": os.confstr("CS_GNU_LIBC_VERSION").split()[1],
            "gdb": re.search(r" (\d+)\.\d+", gdb.splitlines()[0]).group(1)}


HERE = versions()


def holds_here(where):
    """'all', or what a row names: 'glibc 2.36, 2.41', 'gdb 13'."""
    named = re.findall(r"(glibc|gdb) ([\d., ]+)", where)
    return all(HERE[tool] in re.findall(r"[\d.]+", releases) for tool, releases in named)


def checkable(part):
    return part.get("kind") not in answers.IN_WORDS


def test_every_checkable_part_has_a_row_for_this_machine():
    here = {pid for pid, _, where in ROWS if holds_here(where)}
    assert {p for p, v in answers.PARTS.items() if checkable(v)} - here == set()
    assert {pid for pid, _, _ in ROWS} <= set(answers.PARTS)


@pytest.mark.parametrize("pid,answer,where", ROWS, ids=[f"{p} {a}" for p, a, _ in ROWS])
def test_answer(pid, answer, where, monkeypatch):
    if not holds_here(where):
        pytest.skip(f"holds where {where}; here glibc {HERE['glibc']}, gdb {HERE['gdb']}")
    monkeypatch.setenv("LAB_CHECK_PATIENCE", str(PATIENCE))
    part = answers.PARTS[pid]
    if part.get("kind") == "arg":
        assert measure.measure(part, answer)["accepts"]
    elif "sha256" in part:
        assert answers.fingerprint(answers.canon(part, answer)) == part["sha256"]
    else:
        assert answers.canon(part, answer) in measure.measure(part)["values"]


def test_the_marks_table_counts_the_questions():
    """Parts and marks per sitting, as the page's table gives them: a value
    1, words and predictions 2; further problems apart."""
    counted = {}
    for part in answers.PARTS.values():
        marks = 2 if part.get("kind") in answers.IN_WORDS else 1
        row = counted.setdefault(part["id"][0], [0, 0, 0, 0])
        at = 2 if part.get("further") else 0
        row[at] += 1
        row[at + 1] += marks
    table = re.findall(r"^\| [^|]*\(([A-Z])\) \| (\d+) \| (\d+) \| (\d+), (\d+) \|$",
                       TEXT, re.M)
    assert {s: [int(n) for n in rest] for s, *rest in table} == counted
    total = re.search(r"^\| All \| (\d+) \| (\d+) \| (\d+), (\d+) \|$", TEXT, re.M)
    assert [int(n) for n in total.groups()] == [sum(r[i] for r in counted.values()) for i in range(4)]


WORKSHEETS = " ".join((ROOT / s["file"]).read_text() for s in answers.SHEETS.values())
IN_WORDS = [pid for pid, p in answers.PARTS.items() if p.get("kind") in answers.IN_WORDS]


def shown(value, text):
    """value as a token of text (numbers without their thousands commas)."""
    plain = lambda t: re.sub(r"(?<=\d),(?=\d{3})", "", t)  # noqa: E731
    return re.search(rf"(?<![\w.-]){re.escape(plain(value))}(?![\w])", plain(text)) is not None


def telling(pid, value, model_of):
    """A value that would give pid's answer away in model_of's model answer:
    any of the same worksheet; of another, all but a small number, which
    turns up anywhere (8 bytes, gdb 13)."""
    same = answers.PARTS[pid]["sheet"] == answers.PARTS[model_of]["sheet"]
    return same or not re.fullmatch(r"-?\d{1,2}", value)


@pytest.mark.parametrize("pid", IN_WORDS)
def test_a_model_answer_answers_its_own_part_after_a_real_try(pid, lab):
    """Its own entry, with its two marking points, holding no value that
    another part asks for (where the worksheets do not show it anyway); a
    one-character answer shows nothing and keeps nothing; a prediction's
    model answer comes only once the change has run."""
    model = answers.model_answer(pid)
    assert model and re.search(r"\*Marks:\*\s+1\s+for\s.*;\s+1\s+for\s", model, re.S)
    leaks = {v for p, v, _ in ROWS if p != pid and telling(p, v, pid)
             and shown(v, model) and not shown(v, WORKSHEETS)}
    assert leaks == set()
    refused = lab("check", pid, "x")
    assert refused.returncode == 1 and model[:30] not in refused.stdout
    words = lab("check", pid, "my answer in words")
    assert words.returncode == 0
    if answers.PARTS[pid]["kind"] == "predict":
        assert model[:30] not in words.stdout
        words = lab("check", pid, "--ran")
    assert model[:30] in words.stdout


def test_no_hint_tells_another_parts_answer():
    told = {(pid, v) for pid, part in answers.PARTS.items() for hint in part["hints"]
            for p, v, _ in ROWS if telling(p, v, pid) and shown(v, hint) and not shown(v, WORKSHEETS)}
    assert told == set()
