"""serve/sandbox.py -- a learner's sandbox: the bubblewrap command that runs a
command inside a workspace, and the check that this machine can make one.

Takes the layout (serve/layout.py): the learner's home and run folders, the
files that every sandbox sees (etc/), and the user the sandbox runs as.

Gives command(layout, home, run, argv) (the whole command line, the drop from
root to the learners' user included), INSIDE_HOME, INSIDE_RUN, and
cannot_sandbox(layout) (why no sandbox can be made here, or None).

What a sandbox has: its own user namespace (uid 1000, "learner", mapped to
the learners' user on the host, which is never root; no further user
namespaces), PID, IPC, UTS (hostname "lab"), mount, cgroup and network
namespaces (no network: only its own loopback). The system (/usr, /etc) is
read-only; /tmp, /var/tmp and /dev are its own; the learner's home is
/home/learner and the display's socket folder /run/lab, each the learner's
own folder on the host; nothing else of the host is there (no other home, no
/var/lib beyond dpkg's database, which ./lab asks, nor the server's files).
It ends with its parent (the keeper) and with its first command. bubblewrap's
--new-session is left out on purpose: it takes the terminal away from the
shell, and job control (Ctrl-Z) with it; the terminal is the learner's own
pseudo-terminal, which no one else reads.
"""

import os
import subprocess
from pathlib import Path

INSIDE_HOME = "/home/learner"
INSIDE_RUN = "/run/lab"
INSIDE_ETC = "/opt/lab"
ENV = {"HOME": INSIDE_HOME, "USER": "learner", "LOGNAME": "learner", "SHELL": "/bin/bash",
       "TERM": "xterm-256color", "COLORTERM": "truecolor", "LANG": "C.UTF-8",
       "PATH": "/usr/local/bin:/usr/bin:/bin", "DISPLAY": ":0", "NO_AT_BRIDGE": "1"}


def system_binds():
    """The host's system, read-only: /usr and the top folders that are links
    into it (or folders of their own on a host without merged /usr), /etc."""
    args = ["--ro-bind", "/usr", "/usr"]
    for top in ("/bin", "/sbin", "/lib", "/lib32", "/lib64", "/libx32"):
        if os.path.islink(top):
            args += ["--symlink", os.readlink(top), top]
        elif os.path.isdir(top):
            args += ["--ro-bind", top, top]
    args += ["--ro-bind", "/etc", "/etc",
             "--dir", "/var", "--ro-bind", "/var/lib/dpkg", "/var/lib/dpkg",
             "--ro-bind-try", "/var/cache/fontconfig", "/var/cache/fontconfig"]
    return args


def drop(layout):
    """What the command is started under: where the server runs as root, the
    learners' user (no groups, no new privileges); otherwise nothing."""
    if os.getuid() != 0:
        return []
    uid, gid = layout.owner()
    return ["setpriv", f"--reuid={uid}", f"--regid={gid}", "--clear-groups", "--no-new-privs",
            "--"]


def command(layout, home, run, argv, workdir=INSIDE_HOME, binds=()):
    """The command line that runs argv in the sandbox of home and run (host
    folders); binds: more (host, inside) folders, read-write."""
    args = [*drop(layout), "bwrap", "--unshare-all", "--unshare-user", "--disable-userns",
            "--die-with-parent", "--uid", "1000", "--gid", "1000", "--hostname", "lab",
            *system_binds(),
            "--ro-bind", str(layout.etc / "passwd"), "/etc/passwd",
            "--ro-bind", str(layout.etc / "group"), "/etc/group",
            "--ro-bind", str(layout.etc), INSIDE_ETC,
            "--proc", "/proc", "--dev", "/dev", "--tmpfs", "/tmp", "--tmpfs", "/var/tmp",
            "--bind", str(home), INSIDE_HOME, "--bind", str(run), INSIDE_RUN]
    for host, inside in binds:
        args += ["--bind", str(host), inside]
    args += ["--chdir", workdir, "--clearenv"]
    for key, value in ENV.items():
        args += ["--setenv", key, value]
    return [*args, "--", *argv]


def cannot_sandbox(layout):
    """Why this machine cannot make a learner's sandbox (one line), or None:
    a trial sandbox, made as a learner's is."""
    if os.uname().machine != "x86_64":
        return f"a class is served from an x86-64 machine; this one is {os.uname().machine}"
    closed = closed_to(layout.root, *layout.owner())
    if closed:
        return (f"the learners' user ({layout.user}) cannot reach {layout.root}: {closed} is "
                "closed to it (--workspaces: a folder that others may pass through)")
    probe = layout.learners / ".probe"
    probe.mkdir(exist_ok=True)
    os.chown(probe, *layout.owner())
    try:
        result = subprocess.run(command(layout, probe, probe, ["true"]), capture_output=True,
                                text=True, timeout=30, stdin=subprocess.DEVNULL)
    except FileNotFoundError as e:
        return f"{Path(e.filename).name} is missing (./lab setup installs it)"
    finally:
        probe.rmdir()
    if result.returncode == 0:
        return None
    why = (result.stderr.strip().splitlines() or ["status %d" % result.returncode])[-1]
    if "namespace" in why.lower() or "Operation not permitted" in why:
        why += " (this kernel gives no user namespaces to users who are not root: " \
               "kernel.unprivileged_userns_clone or user.max_user_namespaces)"
    return f"bubblewrap cannot make a sandbox here: {why}"


def closed_to(folder, uid, gid):
    """The first folder on folder's path that uid (of group gid) cannot pass
    through, or None."""
    for step in [*reversed(Path(folder).parents), Path(folder)]:
        st = step.stat()
        allowed = (0o100 if st.st_uid == uid else 0o010 if st.st_gid == gid else 0o001)
        if not st.st_mode & allowed:
            return step
    return None
