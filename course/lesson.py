"""course/lesson.py -- gdb's side of a lesson, loaded into gdb by ./lab gdb.

Takes a lesson: a gdb command file beside a sample's source (heap/blockrot.gdb,
say), cut into stops by lines of its own:

    #: stop B3 the block and its chunk     a stop for question B3 begins
    #: at PLACE [if EXPR]                  where the stop is (see below)
    #: restart at PLACE                    ... in a new run of the program
    #: then COMMAND                        a command that runs the program on
                                           from there (signal SIGQUIT), after
                                           which it stops where the stop is
    #: explain                             the lesson's reading of that stop
    #| text                                a line to print, in its place

What comes before the first stop sets gdb up; its breakpoints are the
lesson's own. In a stop, the lines before its `#: at` are said and done on
the way (what to do to get there), the lines after it once the program is
there; neither runs the program on. A PLACE is a function, FILE:LINE, or
/TEXT/ (or /TEXT/+N): the line of main's source file that holds TEXT (N lines
further on). With `if EXPR` the program is moved only where EXPR is true.

The lesson gets to a place itself (course/place.py), whatever the learner did
at the stop before; where the program stops short of it (Ctrl-C, a
breakpoint of the learner's), the stop waits, and its text comes when the
program gets there.

Gives the gdb command `lesson [--all] FILE`. Without --all it runs the set-up
and the first stop, says which question the stop is for, and leaves the prompt
to the learner, with three commands of its own: `explain` (the lesson's
reading of this stop: the answer, so only when asked), `onward` (the next
stop) and `where-am-i` (this stop's text again). With --all (./lab gdb
--batch) it runs each stop with its reading: the whole demonstration.
"""

import os
import re
import tempfile

import gdb

MARK = re.compile(r"#: (stop|explain|at|restart at|then)\b\s*(.*)$")


def chunks(lines):
    """Lines as runs of text (#| lines) and of commands, in their order:
    [("text", [...]) or ("gdb", [...])]."""
    runs = []
    for line in lines:
        kind, body = ("text", line[3:] if line.startswith("#| ") else "") \
            if line.startswith("#|") else ("gdb", line)
        if runs and runs[-1][0] == kind:
            runs[-1][1].append(body)
        else:
            runs.append((kind, [body]))
    return runs


class Stop:
    def __init__(self, number, question, title):
        self.number = number
        self.question = question
        self.title = title
        self.before = []     # said and done on the way
        self.place = None    # a place.Place, or None: the stop is where the program is
        self.after = []      # said and done there
        self.reading = None  # the lines after "#: explain"

    def text(self, arrived):
        """The text lines on the way, and there once arrived."""
        return [l for l in self.before + (self.after if arrived else []) if l.startswith("#|")]


def parse(path, make_place):
    """(set-up lines, [Stop]) of the lesson at path."""
    setup, stops = [], []
    with open(path, encoding="utf-8") as f:
        lines = f.read().splitlines()
    into = setup
    for number, line in enumerate(lines, 1):
        mark = MARK.match(line)
        where = f"{path}:{number}"
        if mark is None:
            if line.startswith("#:"):
                raise gdb.GdbError(f"{where}: '#: stop ID TITLE', '#: at PLACE', "
                                   "'#: then COMMAND' or '#: explain'")
            into.append(line)
            continue
        kind, rest = mark.groups()
        if kind == "stop":
            question, _, title = rest.partition(" ")
            stops.append(Stop(len(stops) + 1, question, title))
            into = stops[-1].before
            continue
        stop = stops[-1] if stops else None
        if kind == "explain":
            if stop is None or stop.reading is not None:
                raise gdb.GdbError(f"{where}: an explain belongs to the stop before it")
            stop.reading = into = []
        elif kind == "then":
            if stop is None or stop.place is None or into is not stop.after or stop.after:
                raise gdb.GdbError(f"{where}: a then follows its stop's '#: at'")
            stop.place.then.append(rest)
        else:
            if stop is None or stop.place is not None or into is not stop.before:
                raise gdb.GdbError(f"{where}: one '#: at' in a stop, before its explain")
            stop.place = make_place(rest, anew=kind == "restart at")
            into = stop.after
    return setup, stops


def perform(lines, source):
    """Print the text runs and have gdb run the command runs, in order. The
    commands go through a file of their own, so that gdb reads them as it
    reads a command file: if/while/python/commands blocks whole."""
    for kind, run in chunks(lines):
        if kind == "text":
            gdb.write("".join(f"{line}\n" for line in run))
            gdb.flush()
            continue
        if not any(l.strip() and not l.lstrip().startswith("#") for l in run):
            continue
        with tempfile.NamedTemporaryFile("w", suffix=".gdb", prefix="lab-lesson-",
                                         delete=False) as f:
            f.write("\n".join(run) + "\n")
        try:
            gdb.execute(f"source {f.name}")
        except gdb.error as e:
            raise gdb.GdbError(f"{source}: {e}") from None
        finally:
            os.unlink(f.name)


def numbers():
    return {b.number for b in gdb.breakpoints() if b.number > 0}


class Lesson:
    def __init__(self, path, every, place):
        self.path = path
        self.every = every  # --all: each stop with its reading, nobody at the prompt
        self.setup, self.stops = parse(path, place.Place)
        self.at = -1
        self.own = set()  # the lesson's breakpoints: the learner's are the others
        self.frame = None  # the stop's frame, for explain
        self.guide = place.Guide(self)

    @property
    def stop(self):
        return self.stops[self.at]

    def run_lines(self, lines):
        """perform, keeping the breakpoints that the lines make as the lesson's."""
        made = numbers()
        try:
            perform(lines, self.path)
        finally:
            self.own |= numbers() - made

    def begin(self):
        self.run_lines(self.setup)
        if not self.every:
            return self.onward()
        while self.at + 1 < len(self.stops):
            self.onward()

    def banner(self):
        gdb.write(f"\n--- Stop {self.at + 1} of {len(self.stops)}, for question "
                  f"{self.stop.question}: {self.stop.title}\n")

    def footer(self):
        helps = ["`explain` gives the lesson's reading"] if self.stop.reading else []
        helps.append("`onward` the next stop" if self.at + 1 < len(self.stops)
                     else "this is the last stop")
        gdb.write(f"--- Your turn: {', '.join(helps)}.\n")

    def onward(self):
        if self.guide.waiting():
            return self.guide.go()  # the stop is not reached yet: on to it
        if self.at + 1 >= len(self.stops):
            raise gdb.GdbError("This was the lesson's last stop.")
        self.at += 1
        self.frame = None
        self.guide.state = None
        self.banner()
        self.run_lines(self.stop.before)
        self.guide.go()

    def arrived(self):
        """The program is where the stop is (the guide has moved it there)."""
        self.run_lines(self.stop.after)
        self.frame = self.guide.frame()
        if self.every:
            self.explain()
        else:
            self.footer()

    def explain(self):
        stop = self.stop
        if not stop.reading:
            raise gdb.GdbError(f"This stop has no reading: question {stop.question} is yours.")
        self.guide.select(self.frame)
        gdb.write(f"\n--- The lesson's reading of stop {self.at + 1} ({stop.question}):\n")
        self.run_lines(stop.reading)

    def where_am_i(self):
        self.banner()
        waiting = self.guide.waiting()
        perform(self.stop.text(arrived=not waiting), self.path)
        if waiting:
            self.guide.say_waiting()
        else:
            self.footer()


current = None


def lesson():
    if current is None or current.at < 0:
        raise gdb.GdbError("No lesson is running.")
    return current


class LessonCommand(gdb.Command):
    """lesson [--all] FILE: run the lesson in FILE, up to its first stop
    (--all: every stop, with its reading)."""

    def __init__(self, place):
        super().__init__("lesson", gdb.COMMAND_USER)
        self.place = place

    def invoke(self, argument, from_tty):
        global current
        # the file's name as it stands, blanks and quotes included
        every = argument.startswith("--all ")
        path = argument[len("--all "):] if every else argument
        if not path:
            raise gdb.GdbError("usage: lesson [--all] FILE")
        if current is not None:
            current.guide.drop()
        current = Lesson(path, every, self.place)
        current.begin()


class Explain(gdb.Command):
    """The lesson's reading of this stop: what it shows, and why."""

    def __init__(self):
        super().__init__("explain", gdb.COMMAND_USER)

    def invoke(self, argument, from_tty):
        lesson().explain()


class Onward(gdb.Command):
    """On to the lesson's next stop."""

    def __init__(self):
        super().__init__("onward", gdb.COMMAND_USER)

    def invoke(self, argument, from_tty):
        if current is None:
            raise gdb.GdbError("No lesson is running.")
        current.onward()


class WhereAmI(gdb.Command):
    """The lesson's present stop: its question, and what to look at."""

    def __init__(self):
        super().__init__("where-am-i", gdb.COMMAND_USER)

    def invoke(self, argument, from_tty):
        lesson().where_am_i()


def load(name, path):
    """The module in path, under a name of its own."""
    import importlib.util
    import sys

    found = importlib.util.spec_from_file_location(name, path)
    sys.modules[name] = importlib.util.module_from_spec(found)
    found.loader.exec_module(sys.modules[name])
    return sys.modules[name]


if __name__ == "__main__":
    # Sourced by gdb (gdb -x course/lesson.py): load this file again as a
    # module of its own, so that the lessons' python blocks, which run in
    # __main__, cannot clobber the names the commands use.
    load("lab_lesson", __file__)
else:
    _place = load("lab_lesson_place", os.path.join(os.path.dirname(__file__), "place.py"))
    _place.watch(lambda: current)
    LessonCommand(_place)
    Explain()
    Onward()
    WhereAmI()
