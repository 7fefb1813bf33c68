"""serve/loadreport.py -- the load tool's figures (serve/load.py): the
machine it ran on, each kind of time's p50, p95 and max, the workspaces'
memory, and the table that tools/classload prints.

Takes a finished Run of serve/load.py and its options. Gives machine() (a
look at the machine before the run), rss(pid), figures(run, args, machine)
(a dict, as the JSON has it) and table(figures) (text).
"""

import math
import os
import statistics
from pathlib import Path

import sitting

MIB = 2**20


def cpu_ticks():
    """(busy, all) jiffies of every CPU since the machine started."""
    values = [int(v) for v in Path("/proc/stat").read_text().split("\n", 1)[0].split()[1:]]
    return sum(values) - values[3] - values[4], sum(values)


def machine():
    memory = Path("/proc/meminfo").read_text().split()[1]
    return {"cpus": os.cpu_count(), "memory_gib": round(int(memory) / 2**20, 1),
            "kernel": os.uname().release, "load_before": os.getloadavg()[0],
            "ticks": cpu_ticks()}


def rss(pid):
    try:
        for line in Path(f"/proc/{pid}/status").read_text().splitlines():
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) * 1024
    except OSError:
        pass
    return None


def percentile(values, q):
    """The nearest-rank percentile q of values (sorted)."""
    return values[max(math.ceil(q / 100 * len(values)) - 1, 0)]


def spread(values):
    values = sorted(values)
    if not values:
        return {"n": 0}
    return {"n": len(values), "p50": percentile(values, 50), "p95": percentile(values, 95),
            "max": values[-1]}


def of_memory(by_number):
    values = list(by_number.values())
    if not values:
        return {"n": 0}
    return {"n": len(values), "median": statistics.median(values), "max": max(values)}


def hog_phases(run):
    """The others' echo before the hog started, and while it held."""
    if run.hog_at is None:
        return None
    during = run.hogged if len(run.hogged) == 2 else None
    return {"before": spread([s for when, s in run.echoes if when < run.hog_at]),
            "during": spread([s for when, s in run.echoes
                              if during and during[0] <= when <= during[1]]),
            "held": during is not None}


def figures(run, args, before):
    busy, total = cpu_ticks()
    ticks = before.pop("ticks")
    here = {**before, "load_after": os.getloadavg()[0],
            "busy": round((busy - ticks[0]) / max(total - ticks[1], 1), 3)}
    return {"learners": args.learners, "minutes": args.minutes, "hog": args.hog,
            "seconds": round(run.seconds, 1), "machine": here,
            "workspaces": str(run.klass.workspaces) if run.klass.workspaces else None,
            "finished": run.finished, "failed": run.failed,
            "times": {kind: spread(values) for kind, values in run.times.items()},
            "hog_echo": hog_phases(run),
            "memory": {"idle": of_memory(run.idle), "idle_own": of_memory(run.idle_anon),
                       "peak": of_memory(run.peak),
                       "keeper": of_memory(run.keeper), "class_at_most": run.total or None,
                       "server_rss": run.server_rss},
            "tool_cpu_seconds": round(run.tool_cpu, 1)}


def ms(seconds):
    if seconds is None:
        return "-"
    return f"{seconds * 1000:.2f} ms" if seconds < 0.01 else f"{seconds * 1000:.0f} ms"


def mib(value):
    return "-" if value is None else f"{value / MIB:.1f} MiB"


def time_rows(times, names):
    rows = [f"  {'':44} {'n':>6} {'p50':>10} {'p95':>10} {'max':>10}"]
    for kind, s in times.items():
        if s["n"]:
            rows.append(f"  {names.get(kind, kind):44} {s['n']:>6} {ms(s['p50']):>10} "
                        f"{ms(s['p95']):>10} {ms(s['max']):>10}")
    return rows


def table(f):
    m = f["machine"]
    what = (f"{f['learners']} learners typing, one more workspace's fork bomb and memory hog "
            "in the second half" if f["hog"] else
            f"{f['learners']} learners, the heap's first sitting paced at {f['minutes']:g} "
            "minutes (the worksheet: 40)")
    lines = [f"classload: {what}",
             f"  machine: {m['cpus']} CPUs, {m['memory_gib']} GiB, kernel {m['kernel']}; load "
             f"{m['load_before']:.2f} before, {m['load_after']:.2f} after; the CPUs busy "
             f"{m['busy']:.0%} of the run; the tool used {f['tool_cpu_seconds']} CPU s",
             *time_rows(f["times"], sitting.KINDS)]
    if f["hog_echo"]:
        h = f["hog_echo"]
        lines += ["  the others' keystroke echo:",
                  *time_rows({"before the hog": h["before"], "while it held": h["during"]}, {})]
        if not h["held"]:
            lines.append("  (the hog did not reach its limits within the run)")
    mem = f["memory"]
    if mem["idle"]["n"]:
        lines += ["  memory per workspace (its control group):",
                  f"    idle, before its first command: median {mib(mem['idle']['median'])}, "
                  f"max {mib(mem['idle']['max'])} ({mem['idle']['n']} workspaces); of which "
                  f"its processes' own pages: median {mib(mem['idle_own'].get('median'))}"]
        if mem["peak"]["n"]:
            lines.append(f"    busy, its peak: median {mib(mem['peak']['median'])}, "
                         f"max {mib(mem['peak']['max'])}")
        if mem["keeper"]["n"]:
            lines.append(f"    and its keeper, outside it (PSS): median "
                         f"{mib(mem['keeper']['median'])}")
        lines.append(f"  the workspaces together, at most: {mib(mem['class_at_most'])}; "
                     f"the server: {mib(mem['server_rss'])} resident")
    else:
        lines.append("  memory: not measured (no control groups found for these workspaces)")
    lines.append(f"  sittings finished: {f['finished']} of {f['learners']}, in {f['seconds']} s"
                 if not f["hog"] else f"  in {f['seconds']} s")
    lines += [f"  failed: {why}" for why in f["failed"]]
    return "\n".join(lines)
