"""./lab tour ends by itself, shows every deliverable, reads out none of the
worksheets' answers (tour-answers.txt), and leaves nothing behind: no
process of a sample, no file outside build/."""

import os
import re
import subprocess

from harness import PATIENCE, ROOT, as_sample, clean_env


def deliverables():
    out = subprocess.run([str(ROOT / "lab"), "help"], capture_output=True, text=True,
                         check=True).stdout
    return [line.split()[0] for line in out.split("deliverables:\n", 1)[1].splitlines()]


def files_outside_build():
    """Every path of the checkout outside build/ (a class's copy has no git to ask)."""
    found = set()
    for folder, subs, names in os.walk(ROOT):
        if folder == str(ROOT):
            subs[:] = [sub for sub in subs if sub not in ("build", ".git")]
        found.update(os.path.join(folder, name) for name in subs + names)
    return found


def sample_processes(top):
    out = subprocess.run(["pgrep", "-a", "-f", str(top / "build" / "bin")],
                         capture_output=True, text=True).stdout
    return out.splitlines()


def test_tour(tmp_path):
    """Through a folder whose name holds a blank, a comma and a non-ASCII
    letter: a link to this checkout."""
    link = tmp_path / "my labs, v2 ü"
    link.symlink_to(ROOT)
    before = files_outside_build()
    result = subprocess.run([str(link / "lab"), "tour"], capture_output=True, text=True,
                            env=clean_env(), stdin=subprocess.DEVNULL, timeout=180 * PATIENCE,
                            preexec_fn=as_sample)
    assert result.returncode == 0, result.stdout[-3000:] + result.stderr[-3000:]
    for name in deliverables():
        assert name in result.stdout, f"the tour never shows {name}"
    # the hand-off: the handler's argument, then the gdb that it started
    assert re.search(r"--pid=(\d+)GNU gdb .*Attaching to process \1\n", result.stdout, re.S)
    answers = [line.split(" ", 1) for line in (ROOT / "tests" / "tour-answers.txt")
               .read_text().splitlines() if line and not line.startswith("#")]
    assert [q for q, text in answers if text in result.stdout] == []
    for shot in ("plainwin", "wavebutton", "rowswap"):
        assert f"build/shots/{shot}.png" in result.stdout
    assert files_outside_build() == before
    assert sample_processes(ROOT) == sample_processes(link) == []

