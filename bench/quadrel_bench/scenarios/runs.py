"""Regions that cost their boundary: level-21 rectangles of 1x1, 4x4 and
10x10 degrees, built and held per code (the 4x4 against the 1x1: area 16x,
boundary 4x), and the queries on the 10x10 against a copy shifted by half a
degree."""

import pickle
from functools import partial

import quadrel_io

import spatial_analysis
from quadrel import QuadrelRegion

from ..log import progress
from ..results import Role, Target
from .memory import _probe

SECTION = "Level-21 rectangles kept as runs"
RECTS = {"1x1": (116.0, 39.0, 117.0, 40.0), "4x4": (116.0, 39.0, 120.0, 43.0), "10x10": (0.0, 0.0, 10.0, 10.0)}
SHIFTED = (0.5, 0.5, 10.5, 10.5)


def rectangles(run):
    n = {k: QuadrelRegion.from_rectangle(*r, 21).size() for k, r in RECTS.items()}
    # The 4x4's total within 6 times the 1x1's: per code, 6 * n1 / n4.
    per_code_limit = 6 * n["1x1"] / n["4x4"]
    for name in ("1x1", "4x4", "10x10"):
        with run.op(SECTION, f"from_rectangle {name} degrees, level 21", "code", readme=True) as op:
            targets = (Target(per_code_limit, row="runs_build_1x1"),) if name == "4x4" else ()
            op.time(Role.QUADREL, f"from_rectangle ({n[name]:,} codes)", partial(QuadrelRegion.from_rectangle,
                    *RECTS[name], 21), n[name], id=f"runs_build_{name}", targets=targets)
        progress(op.name)
    for name in ("1x1", "4x4", "10x10"):
        op = run.op(SECTION, f"memory, {name} degrees, level 21", "code", unit="B")
        got = _probe("quadrel", "-", RECTS[name] + (21,))
        if got is not None:
            targets = (Target(per_code_limit, row="runs_memory_1x1"),) if name == "4x4" else ()
            op.add(Role.QUADREL, f"from_rectangle ({got[0]:,} codes)", got[1] / got[0], id=f"runs_memory_{name}",
                   targets=targets)
        progress(op.name)
    a = QuadrelRegion.from_rectangle(*RECTS["10x10"], 21)
    b = QuadrelRegion.from_rectangle(*SHIFTED, 21)
    probe = next(iter(QuadrelRegion.from_rectangle(5.0, 5.0, 5.0, 5.0, 21).codes))
    queries = [("size()", a.size), ("contains(code)", partial(a.contains, probe)), ("union(shifted)", partial(a.union, b)),
               ("intersection(shifted)", partial(a.intersection, b)),
               ("jaccard_similarity", partial(spatial_analysis.jaccard_similarity, a, b)),
               ("overlap_ratio", partial(spatial_analysis.overlap_ratio, a, b)),
               ("compactness", partial(spatial_analysis.compactness, a))]
    for call, f in queries:
        with run.op(SECTION, f"10x10 degrees: {call}", "call") as op:
            op.time(Role.QUADREL, call, f, 1, min_repeat=2)
        progress(op.name)
    # The writers and readers at the cost of the pieces: each call against
    # the build of the same region (about 0.1 s), so the ratio says what
    # share of a build a transfer to a worker costs (0.5 is 50 ms then).
    data = quadrel_io.to_bytes(a)
    writers = [("to_bytes(region)", partial(quadrel_io.to_bytes, a)), ("from_bytes(data)", partial(quadrel_io.from_bytes, data)),
               ("pickle round trip", lambda: pickle.loads(pickle.dumps(a)))]
    with run.op(SECTION, "10x10 degrees: from_rectangle", "call") as op:
        op.time(Role.QUADREL, "from_rectangle(0, 0, 10, 10, 21)", partial(QuadrelRegion.from_rectangle, *RECTS["10x10"], 21),
                1, min_repeat=2, id="runs_build_10x10_call")
    for call, f in writers:
        with run.op(SECTION, f"10x10 degrees: {call} ({len(data):,} bytes)", "call", readme=True) as op:
            op.time(Role.QUADREL, call, f, 1, min_repeat=3, targets=(Target(0.5, row="runs_build_10x10_call"),))
        progress(op.name)
