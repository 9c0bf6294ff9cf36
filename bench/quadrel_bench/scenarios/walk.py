"""A region over the same area, per produced cell: quadrel's rectangle and
polygon walks against h3's polygon fill at its nearest resolution, a set
comprehension over the same samples, a Python set of as many ints, and the
same walk in C++."""

import math
from functools import partial

from quadrel import QuadrelRegion, get_code

from ..inputs import WALK, WALK_LEVEL
from ..log import note, progress
from ..peers import peer
from ..results import Role, faster_than, within

SECTION = "Region over the same area, per produced cell"


def _samples(lo, hi, step):
    """The walk's samples on one axis: repeated addition of the step."""
    out, v = [], lo
    while v <= hi:
        out.append(v)
        v += step
    return out


def _nearest_h3_res(h3_int, poly, cells):
    """The h3 resolution whose cell count is nearest to `cells` by ratio,
    and the counts seen."""
    counts, res = {}, 0
    while True:
        counts[res] = len(h3_int.polygon_to_cells(poly, res))
        if counts[res] >= cells or res == 15:
            break
        res += 1
    if res > 0 and abs(math.log(max(counts[res - 1], 1) / cells)) < abs(math.log(counts[res] / cells)):
        res -= 1
    return res, counts


def walk(run):
    min_lng, min_lat, max_lng, max_lat = WALK
    L = WALK_LEVEL
    n = QuadrelRegion.from_rectangle(*WALK, L).size()
    square = [(min_lng, min_lat), (max_lng, min_lat), (max_lng, max_lat), (min_lng, max_lat)]
    assert QuadrelRegion.from_polygon(square, L).size() == n
    step = 2.0 ** (21 - L) / 3600.0  # the cell edge of levels 16 to 32
    lngs, lats = _samples(min_lng, max_lng, step), _samples(min_lat, max_lat, step)
    comp = {get_code(x, y, L) for y in lats for x in lngs}
    if comp != QuadrelRegion.from_rectangle(*WALK, L).codes:
        note("the set comprehension's samples differ from from_rectangle's")
    ints = list(range(10**15, 10**15 + n))
    beats = (faster_than("h3"), within(3, Role.CPP_FLOOR))
    with run.op(SECTION, f"{max_lng - min_lng:g} deg square -> cells", "cell", readme=True) as op:
        op.time(Role.QUADREL, f"from_rectangle, level {L} ({n:,} codes)",
                partial(QuadrelRegion.from_rectangle, *WALK, L), n, targets=beats + (within(0.25, Role.PYTHON_FLOOR),))
        op.time(Role.QUADREL, f"from_polygon (4 corners), level {L}", partial(QuadrelRegion.from_polygon, square, L),
                n, targets=beats, variant=True)
        if h3 := peer("h3").load():
            from h3.api import basic_int
            poly = h3.LatLngPoly([(lat, lng) for lng, lat in square])
            res, counts = _nearest_h3_res(basic_int, poly, n)
            print(f"h3 resolution {res}: {counts[res]:,} cells, the nearest count to {n:,} ("
                  + ", ".join(f"res {r}: {c:,}" for r, c in sorted(counts.items()) if r >= res - 1) + ")")
            op.time(Role.PEER, f"polygon_to_cells, int API, res {res} ({counts[res]:,} cells)",
                    partial(basic_int.polygon_to_cells, poly, res), counts[res], peer="h3")
            op.time(Role.PEER, f"polygon_to_cells, str API, res {res}", partial(h3.polygon_to_cells, poly, res),
                    counts[res], peer="h3", variant=True)
        op.time(Role.PEER, f"{{get_code(x, y, {L}) for y in lats for x in lngs}}",
                lambda: {get_code(x, y, L) for y in lats for x in lngs}, len(comp), peer="python",
                note=f"{len(lngs) * len(lats):,} samples")
        op.time(Role.PYTHON_FLOOR, f"set(ints): a set of {n:,} prepared ints", partial(set, ints), n)
        run.cpp_floor(op, "BM_rectangle_walk", codes=n)
    progress(op.name)
