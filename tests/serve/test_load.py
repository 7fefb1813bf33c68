"""tools/classload: a small run ends within its bound, reports its figures
and leaves no workspace, process or control group behind; a server that is
not on this machine's loopback is refused, in one line."""

import json
import os
import subprocess
import time
from pathlib import Path

import pytest

from .conftest import ROOT
from limits import group_name

TOOL = ROOT / "tools" / "classload"


def test_a_small_run(tmp_path):
    started = time.monotonic()
    done = subprocess.run([TOOL, "--learners", "2", "--minutes", "0", "--seconds", "30",
                           "--json", tmp_path / "figures.json"], capture_output=True, text=True,
                          timeout=90)
    took = time.monotonic() - started
    figures = json.loads((tmp_path / "figures.json").read_text())
    assert done.returncode == 0 and took < 32, (took, done.stdout, done.stderr)
    echo, start = figures["times"]["echo"], figures["times"]["start"]
    assert echo["n"] > 20 and 0 < echo["p50"] <= echo["p95"] <= echo["max"] < 1, echo
    assert start["n"] == 2 and "keystroke echo" in done.stdout
    if os.getuid() == 0:  # (the control groups, which give the memory)
        assert 2**20 < figures["memory"]["idle"]["median"] < 100 * 2**20, figures["memory"]
    folder = figures["workspaces"]
    assert not Path(folder).exists()
    left = subprocess.run(["pgrep", "-f", folder], capture_output=True, text=True).stdout
    assert not left and not list(Path("/sys/fs/cgroup").glob(f"*/**/{group_name(folder)}"))


@pytest.mark.parametrize("url", ["http://192.0.2.1:8080/", "http://example.org/",
                                 "http://0.0.0.0:8080/"])
def test_a_server_off_the_loopback_is_refused(url):
    done = subprocess.run([TOOL, "--url", url, "--code", "ABCDEF"], capture_output=True,
                          text=True, timeout=30)
    assert done.returncode == 1 and not done.stdout, done
    assert len(done.stderr.splitlines()) == 1 and "loopback" in done.stderr, done.stderr
