"""course/place.py -- how a lesson (course/lesson.py) gets the program to the
place of a stop, whatever the learner did at the stop before.

Takes a stop's `#: at` line (Place) and the lesson. Gives the lesson a Guide
that moves the program there: it stays where the program already is at the
place (or, for a function, in it, further down the stack); otherwise it
continues with the learner's breakpoints disabled (the lesson's own stay)
until a breakpoint of its own at the place is hit, and starts the program
again where it ended first. Where the program stops short of the place
(Ctrl-C, a breakpoint of the lesson's set-up), the stop waits, says so in one
line, and is reached when the program gets there later: gdb's stop event
then brings its text.
"""

import contextlib
import re

import gdb


class Place:
    """PLACE [if EXPR]: a function, FILE:LINE, or /TEXT/[+N] (the line of
    main's source file that holds TEXT, N lines on)."""

    def __init__(self, text, anew=False):
        location, _, cond = text.partition(" if ")
        self.location = location.strip()
        self.cond = cond.strip() or None
        self.anew = anew  # restart at: in a new run of the program
        self.then = []  # commands that run the program on from the place

    def __str__(self):
        marked = re.fullmatch(r"/(.+)/(?:\+(\d+))?", self.location)
        if marked is None:
            return self.location
        return ("the line after " if marked.group(2) else "the line ") + \
            f"marked '{marked.group(1)}'"

    def is_function(self):
        return re.fullmatch(r"[A-Za-z_]\w*", self.location) is not None

    def wanted(self):
        return self.cond is None or bool(int(gdb.parse_and_eval(self.cond)))

    def mark(self):
        """A breakpoint of the lesson's at the place: internal (the learner's
        breakpoints keep their numbers) and silent (the lesson says where)."""
        marked = re.fullmatch(r"/(.+)/(?:\+(\d+))?", self.location)
        if marked is None:
            found = gdb.Breakpoint(self.location, internal=True)
        else:
            source = gdb.lookup_global_symbol("main").symtab.fullname()
            with open(source, encoding="utf-8") as f:
                lines = [n for n, text in enumerate(f, 1) if marked.group(1) in text]
            if not lines:
                raise gdb.GdbError(f"No line of {source} holds '{marked.group(1)}'.")
            # a path with blanks or commas as it is
            found = gdb.Breakpoint(source=source, line=lines[0] + int(marked.group(2) or 0),
                                   internal=True)
        found.silent = True
        return found


def alive():
    return gdb.selected_inferior().pid > 0


def function_start(where):
    """Where the function with debug information around where (an address,
    or a frame) begins, or None."""
    try:
        block = where.block() if isinstance(where, gdb.Frame) else gdb.block_for_pc(where)
    except RuntimeError:  # no debug information there
        return None
    while block is not None and block.function is None:
        block = block.superblock
    return None if block is None else block.start


def shown(event):
    """Whether gdb has said where the program stopped: a breakpoint that is
    not silent stopped it."""
    return isinstance(event, gdb.BreakpointEvent) and any(
        b.number > 0 and not b.silent and not (b.commands or "").lstrip().startswith("silent")
        for b in event.breakpoints)


def quietly(command):
    """command, with gdb's questions answered (run: start it from the beginning)."""
    confirm = gdb.parameter("confirm")
    gdb.execute("set confirm off")
    try:
        gdb.execute(command)
    finally:
        gdb.execute(f"set confirm {'on' if confirm else 'off'}")


class Guide:
    """The lesson's way to its present stop. state: None (not started),
    moving, waiting (stopped short), reached (there, with then-commands to
    run: onward runs them), here."""

    def __init__(self, lesson):
        self.lesson = lesson
        self.state = None
        self.mark = None
        self.event = None  # the last stop event
        self.name = None  # the function of the stop's frame

    def place(self):
        return self.lesson.stop.place

    def waiting(self):
        return self.state in ("waiting", "reached")

    def go(self):
        """On to the present stop's place; then the lesson's arrived()."""
        try:
            self.move()
        except KeyboardInterrupt:  # Ctrl-C before the program ran
            if self.state in (None, "moving"):
                self.state = "waiting"
                gdb.write("Quit\n")
                self.say_waiting()

    def move(self):
        place = self.place()
        if self.state == "reached":
            return self.arrive(show=False, again=True)
        if place is None or not place.wanted():
            return self.arrive(show=False, then=False)
        if self.mark is None or not self.mark.is_valid():
            self.mark = place.mark()
        anew = place.anew and self.state is None
        again = self.state == "waiting"
        frame = None if anew else self.found()
        if frame is not None:
            frame.select()
            return self.arrive(show=True, again=again)
        outcome = self.travel(anew)
        if outcome == "arrived":
            return self.arrive(show=not shown(self.event), again=again)
        self.state = "waiting"
        if self.lesson.every:
            raise gdb.GdbError(f"{self.lesson.path}: the program did not reach {place}.")
        if outcome == "ended":
            gdb.write(f"--- The program ended without reaching {place}.\n")
        self.say_waiting()

    def found(self):
        """The frame at the place, if the program is there already (for a
        function: in it, further down the stack), or None."""
        if not alive():
            return None
        frame = gdb.newest_frame()
        pcs = {loc.address for loc in getattr(self.mark, "locations", []) or []}
        if frame.pc() in pcs:
            return frame
        if not self.place().is_function():
            return None
        starts = {function_start(pc) for pc in pcs} - {None}
        while frame is not None:
            if (function_start(frame) in starts if starts
                    else frame.name() == self.place().location):
                return frame
            frame = frame.older()
        return None

    @contextlib.contextmanager
    def moving(self):
        """The learner's breakpoints held back while the lesson moves."""
        held = [b for b in gdb.breakpoints()
                if b.number > 0 and b.number not in self.lesson.own and b.enabled]
        for b in held:
            b.enabled = False
        self.state = "moving"
        try:
            yield
        finally:
            for b in held:
                if b.is_valid():
                    b.enabled = True
            if self.state == "moving":
                self.state = "waiting"

    def travel(self, anew):
        """Run the program to the mark: arrived, stopped (short of it) or ended."""
        steps = ["run"] if anew or not alive() else ["continue", "run"]
        with self.moving():
            for n, step in enumerate(steps):
                if n:
                    gdb.write(f"--- The program ended before reaching {self.place()}: "
                              "the lesson starts it again.\n")
                hits = self.mark.hit_count
                self.event = None
                try:
                    quietly(step)
                except gdb.error as e:  # Ctrl-C as it starts, say
                    gdb.write(f"{e}\n")
                    return "stopped"
                if self.mark.hit_count > hits:
                    return "arrived"
                if alive():
                    return "stopped"
        return "ended"

    def drop(self):
        if self.mark is not None and self.mark.is_valid():
            self.mark.delete()
        self.mark = None

    def arrive(self, show, then=True, again=False):
        self.drop()
        if again:  # after a wait: which stop this is
            self.lesson.banner()
        if show and alive():
            gdb.write("\n")  # as gdb's own report of a stop begins
            gdb.execute("frame")
        if then and self.place() is not None and self.place().then:
            with self.moving():
                for command in self.place().then:
                    gdb.execute(command)
        self.state = "here"
        self.lesson.arrived()

    def frame(self):
        """The frame the stop is in, once arrived (None: no program)."""
        if not alive():
            return None
        frame = gdb.selected_frame()
        self.name = frame.name()
        return frame

    def select(self, frame):
        """Select the stop's frame for its reading, or say why not."""
        number = self.lesson.at + 1
        if self.waiting():
            raise gdb.GdbError(f"Stop {number} is not reached yet: the lesson {self.wait()}.")
        if frame is None:
            return
        try:
            valid = frame.is_valid()
        except gdb.error:
            valid = False
        if not valid:
            raise gdb.GdbError(f"The program has moved on from stop {number} (in {self.name}): "
                               "`onward` goes on to the next stop.")
        frame.select()

    def wait(self):
        then = "type `continue` (or `onward`)" if alive() else "`onward` starts it again"
        return f"waits for the program to reach {self.place()}: {then}"

    def say_waiting(self):
        gdb.write(f"--- Stop {self.lesson.at + 1} {self.wait()}.\n")

    def stopped(self, event):
        """gdb's stop event: a waiting stop is reached where its mark is hit."""
        self.event = event
        if self.state != "waiting" or self.mark is None or not self.mark.is_valid() \
                or not isinstance(event, gdb.BreakpointEvent) \
                or self.mark.number not in [b.number for b in event.breakpoints]:
            return
        if self.place().then:  # they run the program on: not from a stop event
            self.state = "reached"
            self.mark.enabled = False
            gdb.write(f"--- The program is at {self.place()}: `onward` goes on to stop "
                      f"{self.lesson.at + 1}.\n")
            return
        try:
            self.arrive(show=not shown(event), again=True)
        except gdb.error as e:
            gdb.write(f"{e}\n")

    def exited(self, event):
        if self.state == "waiting":
            gdb.write(f"--- The program ended before reaching {self.place()}: "
                      "`onward` starts it again.\n")


def watch(lesson):
    """Hand gdb's stop and exit events to the guide of lesson() (or None)."""
    def on(handler):
        return lambda event: lesson() is not None and getattr(lesson().guide, handler)(event)
    gdb.events.stop.connect(on("stopped"))
    gdb.events.exited.connect(on("exited"))
