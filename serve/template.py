"""serve/template.py -- the student's copy of the suite that every new
learner's home starts from, built once for each content of it.

Takes the server's checkout (a git repository), the layout, and a say
function for the one line that a build takes a while. Gives Template:
ensure() builds the copy once and returns its folder (lab); copy_into(home)
gives a new learner theirs.

The copy is what `git archive HEAD` gives (what .gitattributes marks
export-ignore stays out: the teacher's page, the server and its tests),
known by its content (CONTENT: a hash of its files' names, modes and bytes,
so that a commit to the server alone builds nothing new). Unpacked under
TEMPLATES/CONTENT.part/lab and built by ./lab build in a sandbox where that
folder is /home/learner/lab, as the learners' user: the path that every
learner's sandbox shows their own copy at, so that the build tree (CMake
keeps absolute paths) is right, as it is, in each copy. Renamed to
TEMPLATES/CONTENT once built; a server started again finds it there. Two
servers that share the templates folder build a content once (a lock).
"""

import asyncio
import fcntl
import hashlib
import os
import shutil
import subprocess
import time

from sandbox import INSIDE_HOME, command, drop


def content_id(folder):
    """A hash of what folder holds: each file's path, whether it runs, and
    its bytes (a link: its target)."""
    digest = hashlib.sha256()
    for path in sorted(p for p in folder.rglob("*") if not p.is_dir() or p.is_symlink()):
        name = str(path.relative_to(folder)).encode()
        if path.is_symlink():
            data, mode = os.readlink(path).encode(), b"l"
        else:
            data, mode = path.read_bytes(), b"x" if os.access(path, os.X_OK) else b"f"
        digest.update(b"%s\0%s\0%d\0" % (name, mode, len(data)) + data)
    return digest.hexdigest()[:32]


class Template:
    def __init__(self, layout, top, say=print):
        self.layout = layout
        self.top = top
        self.say = say
        self.folder = None
        self.ready = asyncio.Event()
        self.seconds = None
        self.failed = None
        # (the server's own checkout is trusted, whoever owns it: git refuses
        # a repository of another user's otherwise)
        self.git = ["git", "-c", f"safe.directory={top}", "-C", str(top)]
        if subprocess.run([*self.git, "rev-parse", "--verify", "-q", "HEAD"],
                          capture_output=True).returncode != 0:
            raise SystemExit(f"lab serve: {top} is not a git checkout with a commit: the "
                             "learners' copy is made with git archive (a clone of the suite serves)")

    @property
    def lab(self):
        return self.folder / "lab"

    def unpack(self):
        """HEAD's archive unpacked in a folder of its own; (folder, content)."""
        incoming = self.layout.templates / f"incoming.{os.getpid()}"
        shutil.rmtree(incoming, ignore_errors=True)
        (incoming / "lab").mkdir(parents=True)
        archive = subprocess.Popen([*self.git, "archive", "--format=tar", "HEAD"],
                                   stdout=subprocess.PIPE)
        subprocess.run(["tar", "-x", "-C", str(incoming / "lab")], stdin=archive.stdout,
                       check=True)
        if archive.wait() != 0:
            raise SystemExit("lab serve: git archive failed")
        return incoming, content_id(incoming / "lab")

    async def ensure(self):
        """The built copy (made now where it is not yet)."""
        incoming, content = await asyncio.to_thread(self.unpack)
        self.folder = self.layout.templates / content
        self.log = self.layout.logs / f"template-{content[:12]}.log"
        try:
            if not self.lab.is_dir():
                lock = os.open(self.layout.templates / f"{content}.lock",
                               os.O_RDWR | os.O_CREAT, 0o600)
                try:
                    await asyncio.to_thread(fcntl.flock, lock, fcntl.LOCK_EX)
                    if not self.lab.is_dir():
                        self.say("making the learners' copy of the suite (once for each "
                                 "content of it; a minute or two)")
                        await self._build(incoming)
                finally:
                    os.close(lock)
        finally:
            shutil.rmtree(incoming, ignore_errors=True)
        self.ready.set()
        return self.lab

    async def _build(self, incoming):
        started = time.monotonic()
        part = self.folder.with_name(self.folder.name + ".part")
        shutil.rmtree(part, ignore_errors=True)
        os.replace(incoming, part)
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
