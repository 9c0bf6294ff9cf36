"""quadrel_io's byte form, per code, for the two kinds of region: 1M random
64-bit codes and a one-degree rectangle at level 21 (13M codes). Writing
and reading against pyroaring's 64-bit bitmap serialising the same codes
(the peer that stores sets of 64-bit integers as bytes), and against
pickling the region's codes as a Python set; the bytes per code of each
form are printed alongside. And the merged GeoJSON outline of squares of
cells, against shapely's union of their boxes (geojson)."""

import pickle
from functools import partial

import quadrel
import quadrel_io

from .. import timing
from ..log import progress
from ..peers import peer
from ..results import Role, faster_than

SECTION = "Regions as bytes (quadrel_io), per code"


def _regions():
    np = peer("numpy").load()
    n = 100_000 if timing.quick() else 1_000_000
    if np is not None:
        import quadrel_numpy

        rng = np.random.default_rng(2026)
        codes = rng.integers(0, 2**64 - 1, n, dtype=np.uint64, endpoint=True)
        random_region = quadrel_numpy.region_from_codes(codes, 32)
    else:
        import random

        rng = random.Random(2026)
        random_region = quadrel.QuadrelRegion.from_codes([rng.getrandbits(64) for _ in range(n)], 32)
    side = 0.25 if timing.quick() else 1.0
    rectangle = quadrel.QuadrelRegion.from_rectangle(116.0, 39.0, 116.0 + side, 39.0 + side, 21)
    return [("random codes", random_region), (f"{side:g} degree rectangle, level 21", rectangle)]


def exchange(run):
    bitmap = peer("BitMap64").load()
    for what, region in _regions():
        n = region.size()
        data = quadrel_io.to_bytes(region)
        codes = region.codes
        pickled = pickle.dumps(codes, protocol=pickle.HIGHEST_PROTOCOL)
        sizes = [f"to_bytes {len(data) / n:.3f}", f"pickled set {len(pickled) / n:.2f}"]
        if bitmap is not None:
            bm = bitmap(sorted(codes))
            bm.run_optimize()
            serialized = bm.serialize()
            sizes.append(f"BitMap64 {len(serialized) / n:.2f}")
        label = f"{n / 1e6:.2g}M {what}"
        print(f"\nexchange: {label}; bytes per code: " + ", ".join(sizes))

        with run.op(SECTION, f"write, {label}", "code", readme=True) as op:
            op.time(Role.QUADREL, "quadrel_io.to_bytes(region)", partial(quadrel_io.to_bytes, region), n,
                    targets=(faster_than(),))
            op.time(Role.PEER, "pickle.dumps(region.codes)",
                    lambda: pickle.dumps(region.codes, protocol=pickle.HIGHEST_PROTOCOL), n, peer="python")
            if bitmap is not None:
                op.time(Role.PEER, "BitMap64.serialize()", bm.serialize, n, peer="BitMap64")
        with run.op(SECTION, f"read, {label}", "code", readme=True) as op:
            op.time(Role.QUADREL, "quadrel_io.from_bytes(data)", partial(quadrel_io.from_bytes, data), n,
                    targets=(faster_than(),))
            op.time(Role.PEER, "pickle.loads(pickled set)", partial(pickle.loads, pickled), n, peer="python")
            if bitmap is not None:
                op.time(Role.PEER, "BitMap64.deserialize(data)", partial(bitmap.deserialize, serialized), n,
                        peer="BitMap64")
    progress("exchange")


GEOJSON_SECTION = "Merged outlines (quadrel_io.to_geojson(merge=True)), per cell"


def geojson(run):
    """The merged outline of rectangles of cells: drawn from the pieces of
    the code set, so its cost follows the containers and the outline, not
    the cells. Against shapely's union of the cells' boxes (the boxes made
    beforehand, the union alone timed), on the same cells."""
    shapely = peer("shapely").load()
    side = 0.25 if timing.quick() else 1.0
    cases = [(18, side), (21, side / 4)]
    for level, size in cases:
        region = quadrel.QuadrelRegion.from_rectangle(116.0, 39.0, 116.0 + size, 39.0 + size, level)
        n = region.size()
        label = f"{size:g} degree square, level {level}, {n:,} cells"
        merged = partial(quadrel_io.to_geojson, region, merge=True)
        polygons = len(merged()["features"][0]["geometry"]["coordinates"])
        print(f"\ngeojson: {label}; {polygons} polygons in the outline")
        with run.op(GEOJSON_SECTION, label, "cell", readme=True) as op:
            op.time(Role.QUADREL, "quadrel_io.to_geojson(region, merge=True)", merged, n, targets=(faster_than(),))
            if shapely is not None:
                boxes = shapely.box(*zip(*(quadrel_io.cell_bounds(c, level) for c in region.codes)))
                op.time(Role.PEER, "shapely.union_all(boxes)", partial(shapely.union_all, boxes), n, peer="shapely")
    progress("geojson")
