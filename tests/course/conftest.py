"""The course's tests run ./lab as a learner does, each with a record of its
own (a fresh XDG_STATE_HOME), never the tester's."""

import subprocess

import pytest

from harness import PATIENCE, ROOT, as_sample, clean_env


@pytest.fixture
def lab(tmp_path):
    def run(*args, top=ROOT):
        return subprocess.run([str(top / "lab"), *args], capture_output=True, text=True,
                              env=run.env, stdin=subprocess.DEVNULL, timeout=300 * PATIENCE,
                              preexec_fn=as_sample)
    run.env = clean_env(XDG_STATE_HOME=tmp_path / "state", LAB_CHECK_PATIENCE=PATIENCE)
    run.state = tmp_path / "state" / "lab" / "course.db"
    return run
