# The tests of the guest, in the rooms of vm/ (cold, warm, own_root), share
# tests/vm/guest.py.
import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
