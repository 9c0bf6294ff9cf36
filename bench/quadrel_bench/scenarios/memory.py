"""Memory of a ~10M-code region, per code, against a set, a NumPy array and
a BitMap64 of the same codes: each built in a process of its own
(quadrel_bench.memory_probe) and measured by the growth of its resident set
after intermediates are freed."""

import os
import subprocess
import sys
import tempfile

from quadrel import QuadrelRegion

from .. import timing
from ..log import note, progress
from ..peers import peer
from ..results import Role, within

SECTION = "Memory of a ~10M-code region, per code"
PACKAGE_PARENT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
# At most 10 bytes per code: 1.25 times a plain array's 8.
AT_MOST_10_BYTES = (within(1.25, Role.PEER, "numpy"),)


def _probe(kind, path, rect):
    """(codes held, bytes grown), or None with a note when the probe fails."""
    out = subprocess.run([sys.executable, "-m", "quadrel_bench.memory_probe", kind, path, ",".join(map(repr, rect))],
                         capture_output=True, text=True, cwd=PACKAGE_PARENT)
    if out.returncode != 0:
        note(f"the memory probe for {kind} failed: {out.stderr.strip().splitlines()[-1:]}")
        return None
    size, grown = map(int, out.stdout.split())
    return size, grown


def memory(run):
    np = peer("numpy").load()
    if np is None:
        note("the memory rows need numpy to hand the codes over; left out")
        return
    samples = 1054 if timing.quick() else 3162  # a square of (samples + 1)^2 walk samples
    level21 = (0.0, 0.0, samples / 3600, samples / 3600)
    dense = (116.0, 39.9, 116.0 + samples / (2048 * 3600), 39.9 + samples / (2048 * 3600))
    kinds = [("quadrel", None, "from_rectangle"), ("set", "python", "set of int"), ("numpy", "numpy", "uint64 array")]
    if peer("BitMap64").load():
        kinds.append(("BitMap64", "BitMap64", "BitMap64(array)"))
    for what, box, level, readme in (("level-21 codes", level21, 21, True), ("dense level-32 codes", dense, 32, False)):
        rect = box + (level,)
        region = QuadrelRegion.from_rectangle(*box, level)
        n = region.size()
        codes = np.fromiter(region.codes, dtype=np.uint64, count=n)
        codes.sort()
        del region
        op = run.op(SECTION, f"memory, {n / 1e6:.1f}M {what}", "code", unit="B", readme=readme)
        print(f"\n{op.name}: each structure built in a process of its own, resident set growth")
        with tempfile.TemporaryDirectory() as tmp:
            path = os.path.join(tmp, "codes.u64")
            codes.tofile(path)
            del codes
            for kind, name, impl in kinds:
                got = _probe(kind, path, rect)
                if got is None:
                    continue
                if got[0] != n:
                    note(f"the memory probe for {kind} held {got[0]:,} codes, not {n:,}")
                if name is None:
                    op.add(Role.QUADREL, impl, got[1] / got[0], targets=AT_MOST_10_BYTES)
                else:
                    op.add(Role.PEER, impl, got[1] / got[0], peer=name)
                progress(f"memory {kind}, {what}")
