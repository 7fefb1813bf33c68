"""serve/layout.py -- where a served class keeps everything, and who owns it.

Takes the workspaces folder (--workspaces), the templates folder
(--templates; default: inside the workspaces folder) and the system user of
the learners' processes (--user; used only where the server runs as root:
otherwise they run as the user who started it).

Gives Layout: the paths below, the owner (uid, gid) of what the learners'
sandboxes write, and prepare(), which makes the folders with their owners
and modes:

    WORKSPACES/               root's (or the server's user's), 0711
      server/                 0700: nothing of it reaches a sandbox
        class.json            the class code and the teacher's key (0600)
        class.db              learners, their return keys and sessions (hashed)
        keepers/              a socket for each running workspace (serve/keeper.py)
        logs/                 the keepers' and the template builds' logs
      etc/                    0755: what every sandbox sees read-only
                              (passwd, group, the shell's start: serve/sandbox/)
      learners/               0711
        N/                    a learner's, by number (never by name), 0700 owner
          home/               /home/learner in the sandbox: the learner's files
          run/                /run/lab in the sandbox: the display's VNC socket
    TEMPLATES/TREE/lab        the student's copy of the suite at the source
                              tree TREE, built once at /home/learner/lab
"""

import os
import pwd
from pathlib import Path

HERE = Path(__file__).resolve().parent


class Layout:
    def __init__(self, workspaces, templates=None, user="lab-class"):
        self.root = Path(workspaces).resolve()
        self.server = self.root / "server"
        self.class_file = self.server / "class.json"
        self.db = self.server / "class.db"
        self.keepers = self.server / "keepers"
        self.logs = self.server / "logs"
        self.etc = self.root / "etc"
        self.learners = self.root / "learners"
        self.templates = Path(templates).resolve() if templates else self.root / "templates"
        self.user = user if os.getuid() == 0 else pwd.getpwuid(os.getuid()).pw_name
        self.uid = self.gid = None

    def learner(self, number):
        return self.learners / str(int(number))

    def home(self, number):
        return self.learner(number) / "home"

    def run(self, number):
        return self.learner(number) / "run"

    def keeper_socket(self, number):
        return self.keepers / f"{int(number)}.sock"

    def owner(self):
        """(uid, gid) of the learners' files: the system user where the
        server runs as root (made once, as a system user without a home or a
        login), the server's own user otherwise."""
        if self.uid is None:
            if os.getuid() != 0:
                self.uid, self.gid = os.getuid(), os.getgid()
            else:
                try:
                    entry = pwd.getpwnam(self.user)
                except KeyError:
                    import subprocess
                    subprocess.run(["useradd", "--system", "--user-group", "--no-create-home",
                                    "--home-dir", "/nonexistent", "--shell", "/usr/sbin/nologin",
                                    self.user], check=True)
                    entry = pwd.getpwnam(self.user)
                if entry.pw_uid == 0:
                    raise SystemExit(f"lab serve: --user {self.user} is root: name a user that is not")
                self.uid, self.gid = entry.pw_uid, entry.pw_gid
        return self.uid, self.gid

    def prepare(self):
        """The folders, their owners and modes; the files that every sandbox
        sees (serve/sandbox/ copied into etc/, with passwd and group)."""
        uid, gid = self.owner()
        for path, mode in ((self.root, 0o711), (self.server, 0o700), (self.keepers, 0o700),
                           (self.logs, 0o700), (self.etc, 0o755), (self.learners, 0o711)):
            path.mkdir(parents=True, exist_ok=True)
            os.chmod(path, mode)
        self.templates.mkdir(parents=True, exist_ok=True)
        os.chmod(self.templates, 0o711)
        for source in (HERE / "sandbox").iterdir():
            write(self.etc / source.name, source.read_bytes(), 0o644)
        write(self.etc / "passwd", b"root:x:0:0:root:/root:/bin/bash\n"
              b"learner:x:1000:1000:learner:/home/learner:/bin/bash\n"
              b"nobody:x:65534:65534:nobody:/nonexistent:/usr/sbin/nologin\n", 0o644)
        write(self.etc / "group", b"root:x:0:\nlearner:x:1000:\nnogroup:x:65534:\n", 0o644)

    def make_learner(self, number):
        """The learner's folders (home empty, to be filled from the template)."""
        uid, gid = self.owner()
        top = self.learner(number)
        top.mkdir(mode=0o700, exist_ok=True)
        for path in (top, top / "home", top / "run"):
            path.mkdir(mode=0o700, exist_ok=True)
            os.chown(path, uid, gid)


def write(path, data, mode):
    """path holds data, whole (written beside it, then renamed)."""
    if path.exists() and path.read_bytes() == data:
        return
    part = path.with_name(path.name + ".part")
    part.write_bytes(data)
    os.chmod(part, mode)
    os.replace(part, path)
