"""The merged outline drawn square by square, as quadrel_io first drew it
in Python: an oracle for the native outline (to_geojson(merge=True)),
which must give the same polygons and rings up to their order and the
corner each ring starts from.

The boxes are quadrel_io.cell_bounds of each code; the rules are in the
docstring of outline() below.
"""

from quadrel_io import cell_bounds


def merged_coordinates(region):
    """The MultiPolygon coordinates of the region's merged outline (closed
    rings of [x, y]), or the ValueError that the first code, in ascending
    order, whose box cannot be described raises."""
    boxes = [cell_bounds(code, region.level) for code in sorted(region.codes)]
    if not boxes:
        return []
    return [[[list(p) for p in ring] + [list(ring[0])] for ring in polygon] for polygon in outline(boxes)]


def canonical(coordinates):
    """Polygons as a sorted list of (exterior, sorted holes), each ring a
    tuple of (x, y) from its lowest-then-leftmost corner, unclosed."""
    out = []
    for polygon in coordinates:
        rings = []
        for ring in polygon:
            points = [tuple(p) for p in ring[:-1]]
            start = min(range(len(points)), key=lambda j: (points[j][1], points[j][0]))
            rings.append(tuple(points[start:] + points[:start]))
        out.append((rings[0], tuple(sorted(rings[1:]))))
    return sorted(out)


def simple_loops(ring):
    """A closed walk cut at the vertices it visits twice into loops that
    visit each vertex once (a shell and a hole touching at a corner, or two
    holes touching at a corner, become separate rings touching there)."""
    loops, stack, where = [], [], {}
    for v in ring:
        i = where.get(v)
        if i is None:
            where[v] = len(stack)
            stack.append(v)
        else:
            loops.append(stack[i:])
            for u in stack[i + 1:]:
                del where[u]
            del stack[i + 1:]
    loops.append(stack)
    return loops


def outline(boxes):
    """The union of boxes as a list of polygons, each a list of rings
    (exterior first, counter-clockwise; holes clockwise), rings as lists
    of (x, y) with the collinear vertices dropped.

    The boxes of cells of one level never overlap and meet exactly at
    shared edges, so the distinct edge values of each axis cut the plane
    into a grid in which every box is one grid cell. The outline is made
    of the grid edges between a covered and an uncovered cell, each
    directed with the covered side on its left; they chain into rings."""
    xs = sorted({b[0] for b in boxes} | {b[2] for b in boxes})
    ys = sorted({b[1] for b in boxes} | {b[3] for b in boxes})
    xi = {x: i for i, x in enumerate(xs)}
    yi = {y: i for i, y in enumerate(ys)}
    covered = {(xi[b[0]], yi[b[1]]) for b in boxes}

    # Directed edges on the grid's vertices, keyed by their start.
    out = {}
    for i, k in covered:
        if (i, k - 1) not in covered:
            out.setdefault((i, k), []).append((i + 1, k))
        if (i + 1, k) not in covered:
            out.setdefault((i + 1, k), []).append((i + 1, k + 1))
        if (i, k + 1) not in covered:
            out.setdefault((i + 1, k + 1), []).append((i, k + 1))
        if (i - 1, k) not in covered:
            out.setdefault((i, k + 1), []).append((i, k))

    def turn(prev, at, nxt):
        # 1 for a left turn, 0 straight on, -1 right (grid steps are unit
        # steps along one axis, so the cross product's sign says it).
        ax, ay = at[0] - prev[0], at[1] - prev[1]
        bx, by = nxt[0] - at[0], nxt[1] - at[1]
        cross = ax * by - ay * bx
        return (cross > 0) - (cross < 0)

    rings = []
    while out:
        start = next(iter(out))
        ring = [start]
        prev, at = start, out[start].pop()
        if not out[start]:
            del out[start]
        while at != start:
            ring.append(at)
            choices = out[at]
            # Where two covered cells meet only at this corner, turning left
            # keeps each cell's side to itself, so the outline of a set of
            # cells joined by edges is one walk; the walk may still pass a
            # corner twice (where holes touch), which _simple_loops cuts.
            nxt = max(choices, key=lambda c: turn(prev, at, c))
            choices.remove(nxt)
            if not choices:
                del out[at]
            prev, at = at, nxt
        for loop in simple_loops(ring):
            # Keep the corners only.
            n = len(loop)
            rings.append([loop[j] for j in range(n) if turn(loop[j - 1], loop[j], loop[(j + 1) % n]) != 0])

    def area2(ring):
        return sum(ring[j - 1][0] * ring[j][1] - ring[j][0] * ring[j - 1][1] for j in range(len(ring)))

    def inside(point, ring):
        # Even-odd ray test in doubled grid units (point has odd coordinates,
        # so it never lies on a vertex or an edge of the grid).
        px, py = point
        hit = False
        for j in range(len(ring)):
            (x0, y0), (x1, y1) = ring[j - 1], ring[j]
            x0, y0, x1, y1 = 2 * x0, 2 * y0, 2 * x1, 2 * y1
            if (y0 > py) != (y1 > py) and px < x0 + (py - y0) * (x1 - x0) / (y1 - y0):
                hit = not hit
        return hit

    outers = [r for r in rings if area2(r) > 0]
    holes = [r for r in rings if area2(r) < 0]
    polygons = {id(r): [r] for r in outers}
    by_area = sorted(outers, key=area2)
    for hole in holes:
        # A point just inside the hole: the middle of its first edge, moved
        # half a grid step to the hole's side (the right of the edge).
        (x0, y0), (x1, y1) = hole[0], hole[1]
        dx, dy = (x1 > x0) - (x1 < x0), (y1 > y0) - (y1 < y0)
        probe = (2 * x0 + dx + dy, 2 * y0 + dy - dx)
        owner = next(r for r in by_area if inside(probe, r))
        polygons[id(owner)].append(hole)
    return [[[(xs[i], ys[k]) for i, k in ring] for ring in polygon] for polygon in polygons.values()]
