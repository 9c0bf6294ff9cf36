"""An exact reference for geometric answers in dispute: a geometry's rings,
lines and points as fractions of their doubles, and the tests by their
definitions. GEOS rounds the points where edges cross to doubles and its
orientation test is not exact for every input, so where shapely and this
library disagree, these decide."""

from fractions import Fraction as F

import shapely


def parts(geometry):
    rings, lines, points = [], [], []
    for part in shapely.get_parts(geometry) if geometry.geom_type.startswith(("Multi", "Geometry")) else [geometry]:
        if part.geom_type.startswith(("Multi", "Geometry")):
            r, l, p = parts(part)
            rings += r
            lines += l
            points += p
        elif part.geom_type == "Polygon" and not part.is_empty:
            rings.append([shapely.get_coordinates(ring).tolist() for ring in shapely.get_rings(part)])
        elif part.geom_type in ("LineString", "LinearRing") and not part.is_empty:
            lines.append(shapely.get_coordinates(part).tolist())
        elif part.geom_type == "Point" and not part.is_empty:
            points.append(shapely.get_coordinates(part).tolist()[0])
    to_f = lambda pts: [(F(x), F(y)) for x, y in pts]  # noqa: E731
    return [[to_f(r) for r in polygon] for polygon in rings], [to_f(l) for l in lines], to_f(points)


def _orient(a, b, c):
    d = (b[0] - a[0]) * (c[1] - a[1]) - (b[1] - a[1]) * (c[0] - a[0])
    return (d > 0) - (d < 0)


def _segments(chains):
    return [(c[i], c[i + 1]) for c in chains for i in range(len(c) - 1) if c[i] != c[i + 1]]


def _on(a, b, p):
    return (min(a[0], b[0]) <= p[0] <= max(a[0], b[0]) and min(a[1], b[1]) <= p[1] <= max(a[1], b[1])
            and _orient(a, b, p) == 0)


def _in_ring(ring, p):
    """Crossing parity of a ray to the right (p on no edge of the ring)."""
    crossings = 0
    for a, b in zip(ring, ring[1:]):
        if (a[1] <= p[1] < b[1]) and _orient(a, b, p) > 0 or (b[1] <= p[1] < a[1]) and _orient(a, b, p) < 0:
            crossings += 1
    return crossings % 2 == 1


def _inside(polygons, p):
    """The polygons holding p: inside the shell and in none of the holes."""
    return sum(_in_ring(rings[0], p) and not any(_in_ring(h, p) for h in rings[1:]) for rings in polygons)


def _clips(a, b, box, open_box):
    """Whether some point of segment ab lies in the box (open or closed)."""
    lo, hi, lo_open, hi_open = F(0), F(1), False, False
    for axis, (low, high) in ((0, (box[0], box[2])), (1, (box[1], box[3]))):
        d = b[axis] - a[axis]
        for limit, at_least in ((low, True), (high, False)):
            if d == 0:
                ok = (a[axis] > limit if open_box else a[axis] >= limit) if at_least else \
                     (a[axis] < limit if open_box else a[axis] <= limit)
                if not ok:
                    return False
                continue
            t = (limit - a[axis]) / d
            if (d > 0) == at_least:
                if t > lo or (t == lo and open_box):
                    lo, lo_open = t, open_box
            elif t < hi or (t == hi and open_box):
                hi, hi_open = t, open_box
    return lo < hi or (lo == hi and not lo_open and not hi_open)


def exactly(geometry, bounds, mode):
    if mode == "within" and geometry.geom_type == "GeometryCollection":
        geometry = shapely.union_all([g for g in shapely.get_parts(geometry) if g.geom_type == "Polygon"])
    rings, lines, points = parts(geometry)
    box = [F(v) for v in bounds]
    centre = (F(0.5 * (bounds[0] + bounds[2])), F(0.5 * (bounds[1] + bounds[3])))
    edges = _segments([ring for polygon in rings for ring in polygon])
    if mode == "center":
        return (any(_on(a, b, centre) for a, b in edges + _segments(lines)) or centre in points
                or _inside(rings, centre) > 0)
    if mode == "intersects":
        return (any(_clips(a, b, box, False) for a, b in edges + _segments(lines))
                or any(box[0] <= p[0] <= box[2] and box[1] <= p[1] <= box[3] for p in points)
                or any(box[0] <= line[0][0] <= box[2] and box[1] <= line[0][1] <= box[3] for line in lines)
                or _inside(rings, centre) > 0)
    return not any(_clips(a, b, box, True) for a, b in edges) and _inside(rings, centre) > 0


def in_interior(geometry, x, y):
    """Whether the point lies in the interior of a polygonal geometry: on
    no edge, inside some shell and in none of its holes."""
    rings, _, _ = parts(geometry)
    p = (F(float(x)), F(float(y)))
    edges = _segments([ring for polygon in rings for ring in polygon])
    return not any(_on(a, b, p) for a, b in edges) and _inside(rings, p) > 0
