import sys
from pathlib import Path

here = Path(__file__).resolve().parent
# the tests' shared helpers: tests/harness.py, and tests/vm/guest.py for the
# tests of the guest in vm/'s rooms (tests/vm/cold, warm, own_root)
sys.path[:0] = [str(here), str(here / "vm")]
