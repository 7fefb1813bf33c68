"""serve/limits.py -- each workspace's limits on memory, processes and CPU:
a control group of its own for each, under the server's own group, on
cgroup v1 (a hierarchy for each controller) or v2 (one hierarchy).

Takes the limits (memory in bytes, a number of processes, CPUs as a float)
and a name for the class's group (one per workspaces folder, so that a
server started again finds its workspaces' groups).

Gives Limits: held (what holds, for the server's first lines; empty where
nothing does, and then why_not says why), procs_files(n) (the files a
process writes its pid to, to enter workspace n's groups: the keeper's child
does, before it starts the sandbox), usage(n) (memory in bytes: now, its
processes' own, at most; processes), remove(n) and close();
Limits.existing(name): the groups that a running server made, found
wherever they are and left as they are (for a tool that measures them).

Memory counts the workspace's own pages (its processes, its /tmp) and stops
at the limit without swap; processes count every task of the workspace, the
display and the shell included; CPU is a quota per 100 ms period, so that a
busy workspace leaves the rest of the machine to the others.
"""

import errno
import hashlib
import time
from pathlib import Path

CGROUP = Path("/sys/fs/cgroup")
V1 = {"memory": "memory", "procs": "pids", "cpu": "cpu"}
PERIOD = 100000  # microseconds


def group_name(root):
    """The class's group: one for each workspaces folder (its path)."""
    return "lab-serve-" + hashlib.sha256(bytes(Path(root))).hexdigest()[:10]


def own_groups():
    """{controller or "": the server's own group's path} from /proc/self/cgroup."""
    groups = {}
    for line in Path("/proc/self/cgroup").read_text().splitlines():
        _, controllers, path = line.split(":", 2)
        for c in controllers.split(",") if controllers else [""]:
            groups[c] = path
    return groups


class Limits:
    def __init__(self, memory, procs, cpus, name):
        self.want = {"memory": memory, "procs": procs, "cpu": cpus}
        self.bases = {}  # kind -> the class's group folder
        self.version = None
        self.why_not = ""
        try:
            self._find(name)
        except OSError as e:
            self.bases, self.why_not = {}, f"the server cannot make control groups ({e.strerror})"

    def _find(self, name):
        own = own_groups()
        if all((CGROUP / c).is_dir() and c in own for c in V1.values()):
            self.version = 1
            for kind, c in V1.items():
                base = CGROUP / c / own[c].lstrip("/") / name
                base.mkdir(exist_ok=True)
                self.bases[kind] = base
            return
        controllers = CGROUP / "cgroup.controllers"
        if controllers.exists() and "" in own:
            have = controllers.read_text().split()
            if not {"memory", "pids", "cpu"} <= set(have):
                self.why_not = "this machine's cgroup v2 offers no memory, pids and cpu controllers"
                return
            self.version = 2
            parent = CGROUP / own[""].lstrip("/")
            base = parent / name
            base.mkdir(exist_ok=True)
            try:
                (parent / "cgroup.subtree_control").write_text("+memory +pids +cpu")
                (base / "cgroup.subtree_control").write_text("+memory +pids +cpu")
            except OSError as e:
                base.rmdir()
                raise OSError(e.errno, f"{e.strerror}: the server's own group ({parent}) "
                              "cannot hand its controllers on (run it in a group of its own, "
                              "with systemd-run --scope -p Delegate=yes, say)") from e
            self.bases = dict.fromkeys(V1, base)
            return
        self.why_not = "this machine mounts no cgroup hierarchy that the server can use"

    @classmethod
    def existing(cls, name):
        """The class name's groups as a server made them, found under any
        group (a tool need not share the server's own); none made here."""
        found = cls.__new__(cls)
        found.want, found.bases, found.why_not = {}, {}, ""
        found.version = 1 if all((CGROUP / c).is_dir() for c in V1.values()) else 2
        trees = V1 if found.version == 1 else dict.fromkeys(V1, "")
        bases = {kind: next((CGROUP / c).glob(f"**/{name}"), None) for kind, c in trees.items()}
        if all(bases.values()):
            found.bases = bases
        else:
            found.why_not = f"no control group {name} here"
        return found

    @property
    def held(self):
        if not self.bases:
            return []
        mib = self.want["memory"] // 2**20
        return [f"memory {mib} MiB", f"{self.want['procs']} processes",
                f"{self.want['cpu']:g} CPU"]

    def _group(self, kind, number):
        return self.bases[kind] / str(int(number))

    def procs_files(self, number):
        """Make workspace number's groups with their limits; the files that
        take a process into them."""
        if not self.bases:
            return []
        memory, procs, cpus = self.want["memory"], self.want["procs"], self.want["cpu"]
        files = []
        for kind in V1:
            group = self._group(kind, number)
            group.mkdir(exist_ok=True)
            if str(group / "cgroup.procs") not in files:
                files.append(str(group / "cgroup.procs"))
        g = self._group
        if self.version == 1:
            write(g("memory", number) / "memory.limit_in_bytes", memory)
            write(g("memory", number) / "memory.memsw.limit_in_bytes", memory, optional=True)
            write(g("procs", number) / "pids.max", procs)
            write(g("cpu", number) / "cpu.cfs_period_us", PERIOD)
            write(g("cpu", number) / "cpu.cfs_quota_us", int(cpus * PERIOD))
        else:
            write(g("memory", number) / "memory.max", memory)
            write(g("memory", number) / "memory.swap.max", 0, optional=True)
            write(g("procs", number) / "pids.max", procs)
            write(g("cpu", number) / "cpu.max", f"{int(cpus * PERIOD)} {PERIOD}")
        return files

    def usage(self, number):
        """{"memory": bytes (its processes' and the files' pages that it
        brought in), "anon": its processes' own pages, "peak": the most bytes
        since it started (where the kernel keeps it), "procs": tasks} of
        workspace number, where known."""
        if not self.bases:
            return {}
        memory, peak = (("memory.usage_in_bytes", "memory.max_usage_in_bytes")
                        if self.version == 1 else ("memory.current", "memory.peak"))
        out = {}
        for key, kind, file in (("memory", "memory", memory), ("peak", "memory", peak),
                                ("procs", "procs", "pids.current")):
            try:
                out[key] = int((self._group(kind, number) / file).read_text())
            except (OSError, ValueError):
                pass
        try:
            text = (self._group("memory", number) / "memory.stat").read_text()
            stat = dict(line.split() for line in text.splitlines())
            out["anon"] = int(stat["total_rss" if self.version == 1 else "anon"])
        except (OSError, ValueError, KeyError):
            pass
        return out

    def stats(self, number):
        """The CPU controller's counters of workspace number (cpu.stat)."""
        try:
            text = (self._group("cpu", number) / "cpu.stat").read_text()
        except (OSError, KeyError):
            return {}
        return {k: int(v) for k, v in (line.split() for line in text.splitlines())}

    def remove(self, number):
        """Workspace number's groups, once none of its processes is left."""
        for kind in V1:
            try:
                self._group(kind, number).rmdir()
            except (OSError, KeyError):
                pass


    def close(self):
        """The class's groups, where no workspace runs in them any more (a
        workspace just stopped may take a moment to leave its groups)."""
        for base in set(self.bases.values()):
            for group in [*(g for g in base.iterdir() if g.is_dir()), base]:
                for _ in range(30):
                    try:
                        group.rmdir()
                        break
                    except OSError as e:
                        if e.errno != errno.EBUSY:
                            break
                        time.sleep(0.1)


def write(path, value, optional=False):
    try:
        path.write_text(str(value))
    except FileNotFoundError:
        if not optional:
            raise
