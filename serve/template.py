"""serve/template.py -- the student's copy of the suite that every new
learner's home starts from, built once.

Takes the server's checkout (a git repository), the layout and a place for
the build's log. Gives tree_of(top) (the source tree a copy is made of: the
checkout's HEAD) and Template: ensure() builds the copy of that tree once
and returns its folder; copy_into(home) gives a new learner theirs.

The copy is what `git archive` gives (what .gitattributes marks
export-ignore stays out: the teacher's page, the server), unpacked under
TEMPLATES/TREE.part/lab and built by ./lab build in a sandbox where that
folder is /home/learner/lab, as the learners' user: the path that every
learner's sandbox shows their own copy at, so that the build tree (CMake
keeps absolute paths) is right, as it is, in each copy. Renamed to
TEMPLATES/TREE once built; a server started again finds it there. Two servers
that share the templates folder build a tree once (a lock).
"""

import asyncio
import fcntl
import os
import shutil
import subprocess
import time

from sandbox import INSIDE_HOME, command, drop


def tree_of(top):
    """The checkout's HEAD as a source tree id; SystemExit where top is no
    git checkout."""
    result = subprocess.run(["git", "-C", str(top), "rev-parse", "HEAD^{tree}"],
                            capture_output=True, text=True)
    if result.returncode != 0:
        raise SystemExit(f"lab serve: {top} is not a git checkout with a commit: the learners' "
                         "copy is made with git archive (a clone of the suite serves)")
    return result.stdout.strip()


class Template:
    def __init__(self, layout, top):
        self.layout = layout
        self.top = top
        self.tree = tree_of(top)
        self.folder = layout.templates / self.tree
        self.log = layout.logs / f"template-{self.tree[:12]}.log"
        self.ready = asyncio.Event()
        self.seconds = None
        self.failed = None

    @property
    def lab(self):
        return self.folder / "lab"

    async def ensure(self):
        """The built copy of the tree (made now where it is not yet)."""
        if not self.lab.is_dir():
            lock = os.open(self.layout.templates / f"{self.tree}.lock", os.O_RDWR | os.O_CREAT,
                           0o600)
            try:
                await asyncio.to_thread(fcntl.flock, lock, fcntl.LOCK_EX)
                if not self.lab.is_dir():
                    await self._build()
            finally:
                os.close(lock)
        self.ready.set()
        return self.lab

    async def _build(self):
        started = time.monotonic()
        part = self.layout.templates / f"{self.tree}.part"
        shutil.rmtree(part, ignore_errors=True)
        (part / "lab").mkdir(parents=True)
        archive = subprocess.Popen(["git", "-C", str(self.top), "archive", "--format=tar",
                                    self.tree], stdout=subprocess.PIPE)
        subprocess.run(["tar", "-x", "-C", str(part / "lab")], stdin=archive.stdout, check=True)
        if archive.wait() != 0:
            raise SystemExit("lab serve: git archive failed")
        uid, gid = self.layout.owner()
        subprocess.run(["chown", "-R", f"{uid}:{gid}", str(part)], check=True)
        part.chmod(0o755)
        run = part / "run"
        run.mkdir()
        os.chown(run, uid, gid)
        argv = command(self.layout, part, run, ["./lab", "build"], workdir=f"{INSIDE_HOME}/lab")
        with open(self.log, "wb") as log:
            proc = await asyncio.create_subprocess_exec(*argv, stdin=subprocess.DEVNULL,
                                                        stdout=log, stderr=log)
            status = await proc.wait()
        if status != 0:
            tail = self.log.read_text(errors="replace").strip().splitlines()[-5:]
            self.failed = f"the learners' copy did not build (status {status}; {self.log}): " + \
                " | ".join(tail)
            raise SystemExit("lab serve: " + self.failed)
        os.replace(part, self.folder)
        self.seconds = time.monotonic() - started

    async def copy_into(self, home):
        """A new learner's copy of the suite, in home (their folder on the
        host), as the template holds it; copied as the learners' user, who
        owns the home (nothing of the server's runs in what they write)."""
        await self.ready.wait()
        script = 'rm -rf "$2.part" && cp -a --reflink=auto "$1" "$2.part" && mv -T "$2.part" "$2"'
        proc = await asyncio.create_subprocess_exec(
            *drop(self.layout), "sh", "-c", script, "copy", str(self.lab), str(home / "lab"),
            stdin=subprocess.DEVNULL)
        if await proc.wait() != 0:
            raise OSError(f"could not copy the suite into {home}")
