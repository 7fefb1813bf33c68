"""./lab check, hint and progress, as a learner meets them: a right answer is
right in any of its spellings, a near miss is wrong without the answer being
told, an answer of the wrong form says so and is not counted, a mistyped
question is one line and status 2; the record is kept in the learner's state
folder, never in the checkout, and loses nothing to commands run at once."""

import json
import os
import re
import shutil
import subprocess
import sys
from concurrent.futures import ThreadPoolExecutor

import pytest

from harness import BIN, PATIENCE, ROOT


# question, answer, status, what the one line says; the right answer must
# never appear in the line of a wrong one
VERDICTS = [
    ("P2a", "errname", 0, "right."),
    ("P2a", "errnam", 1, "not what this machine shows"),
    ("B1a", "1", 0, "right."),
    ("B1a", "0", 1, "not what this machine shows"),
    ("A3a", "0x1011", 0, "right."),
    ("A3a", "00001011", 0, "right."),
    ("A3a", "00001010", 1, "not what this machine shows"),
    ("B5c", "4,106", 0, "right."),
    ("C2a", "x-hy", 0, "right."),
    ("O2b", "%ESI", 0, "right."),
    ("O2b", "rsi", 1, "not what this machine shows"),
    ("p2a", "Name: errname", 0, "right."),
    ("A1b", "prev_inuse", 0, "right."),
    ("A6a", "aftertop:  unreadable", 0, "right."),
    ("C5a", "\\0", 0, "right."),
    ("C5a", "LF", 1, "not what this machine shows"),
    ("C2a", "-h", 1, "the question asks for an argument other than -h"),
    ("B1a", "one", 1, "is not a number"),
    ("Q9", "1", 2, "no question 'Q9'"),
    ("P2a", "", 2, "an empty answer is no answer"),
]


@pytest.mark.parametrize("question,answer,status,says", VERDICTS,
                         ids=[f"{q} {a!r}" for q, a, _, _ in VERDICTS])
def test_verdict(lab, question, answer, status, says):
    result = lab("check", question, *([answer] if answer else []))
    assert result.returncode == status, result.stdout + result.stderr
    lines = [l for l in (result.stdout + result.stderr).splitlines() if not l.startswith("lab: ") or status == 2]
    assert len(lines) == 1 and says in lines[0], lines
    if status == 1:
        for right in ("errname", "4106", "0x1011", "--help", "esi"):
            assert right not in lines[0].replace(answer, "")


def test_hints_come_one_at_a_time_and_progress_follows(lab):
    said = [lab("hint", "B2a").stdout for _ in range(4)]
    assert [s.split(":")[0] for s in said[:3]] == [f"B2a, hint {n} of 3" for n in (1, 2, 3)]
    assert "no more hints" in said[3]
    lab("check", "B1a", "0")
    lab("check", "B1a", "2")
    lab("check", "P3", "a pointer to the end")
    progress = lab("progress").stdout
    assert "  B1  a tried (2 tries)   b -" in progress
    assert "  B2  a - (3 hints)" in progress
    assert "  P3  answered" in progress
    assert lab.state.exists()
    assert not list(ROOT.glob("course.*"))
    first = subprocess.run(f"{ROOT}/lab progress | head -1", shell=True, capture_output=True,
                           text=True, env=lab.env)
    assert first.stderr == "" and first.stdout.startswith("The program name")


def test_the_record_loses_nothing_to_commands_at_once(lab, tmp_path):
    """Six checks of six parts, a right and a wrong answer to one part, hints
    and progress, all at once: every one kept, and a right answer stays
    right; the file handed in holds them with the learner's name."""
    runs = [("check", "P2a", "errname"), ("check", "P2b", "13"), ("check", "B1a", "1"),
            ("check", "C1a", "97"), ("check", "O4", "3"), ("check", "A2a", "528"),
            ("check", "P4a", str(len(str(BIN)) + 1)), ("check", "P4a", "2")] + [("hint", "B2a")] * 3 \
        + [("progress",)] * 4
    with ThreadPoolExecutor(len(runs)) as pool:
        assert all(r.returncode in (0, 1) for r in pool.map(lambda a: lab(*a), runs))
    lab("check", "P2a", "errnam")
    out = tmp_path / "handed-in.json"
    assert lab("progress", "--export", str(out), "--name", "Ada").returncode == 0
    record = json.loads(out.read_text())
    assert record["learner"] == "Ada" and record["machine"]["samples_run"]
    parts = record["parts"]
    assert all(parts[p]["done"] for p in ("P2a", "P2b", "B1a", "C1a", "O4", "A2a", "P4a"))
    assert parts["P2a"]["tries"] == 2 and parts["P4a"]["tries"] == 2
    assert parts["B2a"]["hints"] == 3
    refused = lab("progress", "--export", str(tmp_path / "no" / "such.json"))
    assert refused.returncode == 1 and len(refused.stderr.splitlines()) == 1


def students_copy(copy):
    """What git archive hands out, from this checkout as it stands: its files
    (tracked or new, not ignored) but those marked export-ignore."""
    files = subprocess.run(["git", "ls-files", "-z", "--cached", "--others", "--exclude-standard"],
                           cwd=ROOT, capture_output=True, check=True).stdout.split(b"\0")
    attrs = subprocess.run(["git", "check-attr", "-z", "--stdin", "export-ignore"], cwd=ROOT,
                           input=b"\0".join(files), capture_output=True, check=True).stdout
    fields = attrs.split(b"\0")
    ignored = {fields[i].decode() for i in range(0, len(fields) - 2, 3) if fields[i + 2] == b"set"}
    assert "docs/teacher/README.md" in ignored
    for name in {f.decode() for f in files if f} - ignored:
        if (ROOT / name).exists():
            (copy / name).parent.mkdir(parents=True, exist_ok=True)
            shutil.copy2(ROOT / name, copy / name)
    (copy / "build").symlink_to(ROOT / "build")
    return copy


def test_a_students_copy_has_no_answers_and_still_checks(lab, tmp_path):
    """In a copy without .git or the teacher's page (this checkout, where it
    is one): check, hint and progress work, an answer in words is kept
    without a model answer; in a checkout, such a copy is made and its
    course tests run there, this one among them."""
    if not (ROOT / ".git").exists():
        assert not (ROOT / "docs" / "teacher").exists()
        assert lab("check", "P2a", "errname").returncode == 0
        prose = lab("check", "P3", "a pointer to the end")
        assert "this copy has none" in prose.stdout
        assert "hint 1 of" in lab("hint", "P3").stdout
        assert "P3  answered" in lab("progress").stdout
        return
    copy = students_copy(tmp_path / "copy")
    this = "tests/course/test_check.py::test_a_students_copy_has_no_answers_and_still_checks"
    suite = subprocess.run([str(copy / "lab"), "test", "tests/course/test_answers.py", this],
                           capture_output=True, text=True, env=lab.env, stdin=subprocess.DEVNULL,
                           timeout=300 * PATIENCE)
    assert suite.returncode == 0 and "1 passed, 1 skipped" in suite.stdout, suite.stdout[-2000:]



def test_a_check_brings_what_its_part_runs_up_to_date(lab):
    """A check builds only the targets that its part runs (all of them where
    its command may run anything else): each file that a part runs, made
    older than its sources, is made again by that part's measurement."""
    if os.environ.get("LAB_IN_GUEST"):
        pytest.skip("in the guest, the host builds (before the tests)")
    sys.path.insert(0, str(ROOT / "course"))
    from answers import PARTS
    from measure import needs
    first = {}  # each file in build/bin that a part runs: the first such part
    for pid, part in PARTS.items():
        if needs(part):
            for name in re.findall(r'\$BIN/([\w.+-]+)"', part.get("run", part.get("program"))):
                first.setdefault(name, pid)
    assert {"blockrot", "snagbox64.o", "rowswap"} <= set(first)
    for name, pid in first.items():
        os.utime(BIN / name, (0, 0))
        lab.env["LAB_MEASURE_BUILDS"] = " ".join(needs(PARTS[pid]))
        lab("measure", pid)
        assert (BIN / name).stat().st_mtime > 0, (name, pid)
    assert needs(PARTS["P2a"]) is None and needs(PARTS["W1a"]) is None
