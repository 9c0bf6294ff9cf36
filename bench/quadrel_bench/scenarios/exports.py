"""Exports of a region, per code: each against the Python floor of building
the same objects from prepared lists in C loops (new strs; new floats in new
tuples; new ints in a new set, inserted in the region's ascending order).
A C++ floor would create no Python objects, so it is not the reference
here."""

import operator

from quadrel import QuadrelRegion

from .. import timing
from ..inputs import CODEC_LEVEL
from ..log import progress
from ..results import Role, within

SECTION = "Exports of a region, per code"
NO_SLOWER = (within(1.0, Role.PYTHON_FLOOR),)


def exports(run):
    side = (299 if timing.quick() else 999) / 3600
    region = QuadrelRegion.from_rectangle(116.0, 39.0, 116.0 + side, 39.0 + side, CODEC_LEVEL)
    n = region.size()
    label = f"{n / 1e6:.1f}M codes"
    print(f"\nexports: a level-{CODEC_LEVEL} region of {n:,} codes")
    neg = operator.neg

    raw = [t.encode() for t in region.to_strings()]
    neg_lngs, neg_lats = zip(*((-x, -y) for x, y in region.to_coordinates()))
    neg_codes = [-c for c in sorted(region.codes)]
    with run.op(SECTION, f"to_strings, {label}", "code", readme=True) as op:
        op.time(Role.QUADREL, "region.to_strings()", region.to_strings, n, targets=NO_SLOWER)
        op.time(Role.PYTHON_FLOOR, "the same strs: list(map(bytes.decode, list))",
                lambda: list(map(bytes.decode, raw)), n)
    with run.op(SECTION, f"to_coordinates, {label}", "code", readme=True) as op:
        op.time(Role.QUADREL, "region.to_coordinates()", region.to_coordinates, n, targets=NO_SLOWER)
        op.time(Role.PYTHON_FLOOR, "the same tuples: list(zip(map(neg, list), map(neg, list)))",
                lambda: list(zip(map(neg, neg_lngs), map(neg, neg_lats))), n, note="new floats and tuples")
    with run.op(SECTION, f"codes read, {label}", "code", readme=True) as op:
        op.time(Role.QUADREL, "region.codes", lambda: region.codes, n, targets=NO_SLOWER)
        op.time(Role.PYTHON_FLOOR, "the same set: set(map(neg, list))", lambda: set(map(neg, neg_codes)), n,
                note="new ints and the set, ascending")
    progress("exports")
