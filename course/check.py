"""course/check.py -- the course's commands: ./lab check, hint, progress and
measure.

Takes the questions and answers of course/answers.py, what the programs show
(course/measure.py, through ./lab measure where the samples run) and the
learner's record (course/record.py, shown by course/progress.py).

Gives, as `check.py COMMAND ARGS`:
  check ID ANSWER...  one line: right or wrong (status 0 or 1), never the
                      answer. A part answered in words keeps the words, then
                      shows its model answer; a prediction is kept first, and
                      its model answer comes with `check ID --ran [WHAT IT
                      SHOWED]`, once the change has run. An answer refused for
                      its form: one line, status 1, not counted. An unknown ID
                      or an empty answer: one line, status 2.
  hint ID             the next of the part's hints
  progress [--json | --export FILE [--name NAME]]
                      each worksheet's parts: done, tried (how often), hints
                      taken; --json: the whole record; --export: the record
                      with the learner's name and this machine, as one file
  measure ID [ANSWER] what the programs show for ID on this machine, now, as
                      JSON; ./lab runs it where the samples run.
"""

import json
import os
import subprocess
import sys
import time

import answers
import progress
import record
from answers import IN_WORDS, PARTS
from measure import LAB, Unmeasurable, measure, needs


def usage_error(line):
    print(f"lab: {line}", file=sys.stderr)
    return 2


def part_of(text):
    pid = answers.part_id(text)
    if pid is None:
        usage_error(f"no question '{text}' (./lab progress lists them all)")
    return pid


def measured(pid, answer=None):
    """Ask ./lab to measure, where the samples run."""
    args = [str(LAB), "measure", pid] + ([answer] if answer is not None else [])
    env = dict(os.environ)
    targets = needs(PARTS[pid])
    if targets is not None:  # (only these brought up to date: a check costs less)
        env["LAB_MEASURE_BUILDS"] = " ".join(targets)
    result = subprocess.run(args, stdout=subprocess.PIPE, text=True, stdin=subprocess.DEVNULL,
                            env=env)
    try:
        reply = json.loads(result.stdout)
    except ValueError:
        reply = {"error": f"./lab measure {pid} ended with status {result.returncode}"}
    if "error" in reply:
        raise Unmeasurable(reply["error"])
    return reply


def show_model(pid, lead):
    model = answers.model_answer(pid)
    print(f"{pid}: {lead} Compare yours with "
          + ("the model answer:" if model else "your teacher's answer (this copy has none)."))
    if model:
        print(model)


def check_words(pid, kind, answer):
    """An answer in words, or a prediction, or --ran after one."""
    ran = answer.split(maxsplit=1)
    if kind == "predict" and ran and ran[0] == "--ran":
        with record.Record() as mine:
            if not any(e[1] == "prediction" for e in mine.events(pid)):
                print(f"{pid}: there is no prediction of yours to compare yet: write it first, "
                      f"before the run (./lab check {pid} YOUR PREDICTION); not counted.")
                return 1
            mine.add(pid, "ran", ran[1] if len(ran) > 1 else "")
        show_model(pid, "the run is noted in your record, after your prediction.")
        return 0
    if why := answers.words_refusal(answer):
        print(f"{pid}: {why}; nothing was kept.")
        return 1
    with record.Record() as mine:
        mine.add(pid, "prediction" if kind == "predict" else "words", answer)
    if kind == "predict":
        print(f"{pid}: your prediction is kept in your record ({time.strftime('%H:%M')}). "
              f"Now make the change, build "
              f"and run it; then ./lab check {pid} --ran shows the model answer to compare with.")
        return 0
    show_model(pid, "your answer is kept in your record.")
    return 0


def cmd_check(text, *words):
    pid = part_of(text)
    if pid is None:
        return 2
    part, answer = PARTS[pid], " ".join(words).strip()
    if not answer:
        return usage_error(f"usage: ./lab check {pid} ANSWER (an empty answer is no answer)")
    kind = part.get("kind", "number")
    if kind in IN_WORDS:
        return check_words(pid, kind, answer)
    if why := answers.refusal(part, answer):
        print(f"{pid}: {why}: not counted as a try.")
        return 1
    if kind == "arg":
        right = measured(pid, answer)["accepts"]
    elif "sha256" in part:
        right = answers.fingerprint(answers.canon(part, answer)) == part["sha256"]
    else:
        right = answers.canon(part, answer) in measured(pid)["values"]
    with record.Record() as mine:
        mine.add(pid, "answer", answer, "right" if right else "wrong")
        tries = sum(1 for e in mine.events(pid) if e[1] == "answer")
    if right:
        print(f"{pid}: right.")
        return 0
    print(f"{pid}: not what this machine shows (try {tries}; ./lab hint {pid} for a hint).")
    return 1


def cmd_hint(text):
    pid = part_of(text)
    if pid is None:
        return 2
    hints = PARTS[pid]["hints"]
    with record.Record() as mine:
        n = mine.next_hint(pid, len(hints))
    if n == 0:
        print(f"{pid}: no more hints ({len(hints)} of {len(hints)} given).")
    else:
        print(f"{pid}, hint {n} of {len(hints)}: {hints[n - 1]}")
    return 0


def cmd_progress(*args):
    return progress.main(args)


def cmd_measure(text, answer=None):
    pid = answers.part_id(text)
    part = PARTS.get(pid)
    try:
        if part is None or part.get("kind") in IN_WORDS or "sha256" in part:
            raise Unmeasurable(f"{text}: nothing to measure")
        reply = measure(part, answer)
    except Unmeasurable as e:
        reply = {"error": str(e)}
    print(json.dumps(reply))
    return 0 if "error" not in reply else 1


COMMANDS = {"check": (cmd_check, "ID ANSWER"), "hint": (cmd_hint, "ID"),
            "progress": (cmd_progress, None), "measure": (cmd_measure, "ID [ANSWER]")}


def main(argv):
    if not argv or argv[0] not in COMMANDS:
        return usage_error("usage: check.py check|hint|progress|measure ...")
    (command, usage), args = COMMANDS[argv[0]], argv[1:]
    if usage and (not args or (command is cmd_hint and len(args) != 1)):
        return usage_error(f"usage: ./lab {argv[0]} {usage}")
    try:
        status = command(*args)
        sys.stdout.flush()  # (here, where a reader that went away is seen)
        return status
    except Unmeasurable as e:
        print(f"lab: {e}: not counted as a try", file=sys.stderr)
        return 1
    except BrokenPipeError:  # the reader went away (./lab progress | head -1)
        os.dup2(os.open(os.devnull, os.O_WRONLY), sys.stdout.fileno())
        return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
