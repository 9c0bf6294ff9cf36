"""Exchange for quadrel: regions as bytes, pickling and copying of cells and
regions, and cells and regions as geometry (boxes and GeoJSON).

Pickle and copy support of QuadrelRegion and QuadrelCell is registered with
copyreg by quadrel itself when it is imported; its reducers forward to the
ones here, whose reconstructors a pickle names, so unpickling imports this
module by itself. It needs
nothing beyond the standard library: the byte form and the cell edges are
computed in quadrel's own extension file, which this package loads under
the name quadrel_io._io_native.
"""

import sys
from importlib.machinery import ExtensionFileLoader
from importlib.util import find_spec, module_from_spec, spec_from_file_location

import quadrel
from quadrel import QuadrelCell, QuadrelRegion


def _load_native():
    name = __name__ + "._io_native"
    if name in sys.modules:
        return sys.modules[name]
    origin = find_spec("quadrel").origin
    spec = spec_from_file_location(name, origin, loader=ExtensionFileLoader(name, origin))
    module = module_from_spec(spec)
    sys.modules[name] = module
    return module


_native = _load_native()

__all__ = ["to_bytes", "from_bytes", "cell_bounds", "to_geojson"]


def to_bytes(region):
    """The byte form of a region: its level and codes, compact and versioned
    (docs/format.md). Equal regions give equal bytes."""
    return _native.to_bytes(region)


def from_bytes(data):
    """The region whose byte form is `data` (bytes or any bytes-like object).

    Everything is checked before the region is built: truncated, corrupt or
    hostile input raises ValueError naming the problem."""
    return _native.from_bytes(data)


def cell_bounds(code, level):
    """(min_lng, min_lat, max_lng, max_lat) of the points that encode to
    `code` at `level`.

    The edges are exact: every point strictly inside the box encodes to the
    code (through get_code or QuadrelCell.from_coords at that level), and
    every point beyond an edge does not. Cells of negative coordinates
    extend away from zero from the corner decode_by_mortix gives; cells
    whose minutes or seconds pass 59 are cut short. At levels finer than 21
    the last 0.0002 second of each odd second encodes to the first cell of
    that second (the format drops that carry) and is left out of its box.
    Coordinates of 256 degrees and more wrap around in the code and are not
    described. ValueError when the code has bits below the level, or when
    no point encodes to it."""
    return _native.cell_bounds(code, level)


# ---------------------------------------------------------------------------
# Pickle and copy. quadrel registers the reducers with copyreg (natively, at
# its own import, so that no import of this module is needed to pickle); they
# call the two below. The reconstructors are module-level functions of this
# module, so that a pickle names them and unpickling imports quadrel_io.

def _region_from_bytes(data):
    return _native.from_bytes(data)


def _cell(code, level):
    return QuadrelCell(code, level)


def _reduce_region(region):
    return _region_from_bytes, (_native.to_bytes(region),)


def _reduce_cell(cell):
    return _cell, (cell.code, cell.level)


# ---------------------------------------------------------------------------
# GeoJSON

def _ring(points):
    """A closed GeoJSON ring from (x, y) vertices."""
    ring = [[x, y] for x, y in points]
    ring.append(ring[0])
    return ring


def _box_ring(min_x, min_y, max_x, max_y):
    # Counter-clockwise, as GeoJSON asks of exterior rings.
    return _ring([(min_x, min_y), (max_x, min_y), (max_x, max_y), (min_x, max_y)])


# What to_geojson builds per cell, at most, in bytes of Python objects (as
# tracemalloc measures it): a Feature of its own (dicts, lists, floats, the
# code), or its box and its share of the outline's grid and edges.
_GEOJSON_BYTES_PER_CELL = {False: 1400, True: 2000}


def _require_geojson_fits(region_or_cell, merge):
    """Refuses at once, naming the sizes, a GeoJSON that cannot fit in the
    memory the process can still get."""
    if isinstance(region_or_cell, QuadrelRegion):
        n = region_or_cell.size()
        _native.require_memory(float(n * _GEOJSON_BYTES_PER_CELL[bool(merge)]),
                               b"cells asked for by to_geojson()", n)


def _cells_of(region_or_cell):
    if isinstance(region_or_cell, QuadrelRegion):
        return sorted(region_or_cell.codes), region_or_cell.level
    if isinstance(region_or_cell, QuadrelCell):
        return [region_or_cell.code], region_or_cell.level
    raise TypeError(
        f"to_geojson() needs a QuadrelRegion or a QuadrelCell, not {type(region_or_cell).__name__!r}")


def _boxes(codes, level):
    """The box of each code, as (min_x, min_y, max_x, max_y), computing the
    edges of each distinct axis code once."""
    split = quadrel.un_magic_bits
    axis = {}
    boxes = []
    for code in codes:
        lng_code, lat_code = split(code)
        lng = axis.get(lng_code)
        if lng is None:
            lng = axis[lng_code] = _axis_bounds(lng_code, level, code)
        lat = axis.get(lat_code)
        if lat is None:
            lat = axis[lat_code] = _axis_bounds(lat_code, level, code)
        boxes.append((lng[0], lat[0], lng[1], lat[1]))
    return boxes


def _axis_bounds(axis_code, level, code):
    try:
        return _native.axis_bounds(axis_code, level)
    except ValueError:
        _native.cell_bounds(code, level)  # raises naming the code and the axis
        raise


def _simple_loops(ring):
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


def _outline(boxes):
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
        for loop in _simple_loops(ring):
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


def to_geojson(region_or_cell, merge=False):
    """A GeoJSON FeatureCollection (a dict) of a region or a cell.

    Without merge, one Feature per cell, in ascending code order: a Polygon
    of the cell's box (cell_bounds), with the properties "code" and "level".
    With merge=True, one Feature whose geometry is a MultiPolygon of the
    outline of all the cells: adjacent cells merged, holes kept, polygons
    that meet at a corner kept apart. Coordinates are [longitude, latitude];
    exterior rings run counter-clockwise and holes clockwise. Readable by
    shapely.geometry.shape and geopandas.GeoDataFrame.from_features.

    MemoryError, naming the sizes, before anything is built when the result
    cannot fit in the memory the process can still get."""
    _require_geojson_fits(region_or_cell, merge)
    codes, level = _cells_of(region_or_cell)
    boxes = _boxes(codes, level)
    if not merge:
        features = [
            {
                "type": "Feature",
                "geometry": {"type": "Polygon", "coordinates": [_box_ring(*box)]},
                "properties": {"code": code, "level": level},
            }
            for code, box in zip(codes, boxes)
        ]
        return {"type": "FeatureCollection", "features": features}
    polygons = [[_ring(ring) for ring in polygon] for polygon in _outline(boxes)] if boxes else []
    feature = {
        "type": "Feature",
        "geometry": {"type": "MultiPolygon", "coordinates": polygons},
        "properties": {"level": level, "cells": len(codes)},
    }
    return {"type": "FeatureCollection", "features": [feature]}
