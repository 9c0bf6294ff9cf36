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


# What to_geojson builds per cell without merge, at most, in bytes of Python
# objects (as tracemalloc measures it): a Feature of its own (dicts, lists,
# floats, the code and its decimal string), about 1,220 bytes at the peak.
# The merged outline is drawn natively, which checks its own working memory
# and the objects per corner before it builds them.
_GEOJSON_BYTES_PER_CELL = 1400


def _require_geojson_fits(region_or_cell):
    """Refuses at once, naming the sizes, a GeoJSON that cannot fit in the
    memory the process can still get."""
    if isinstance(region_or_cell, QuadrelRegion):
        n = region_or_cell.size()
        _native.require_memory(float(n * _GEOJSON_BYTES_PER_CELL), b"cells asked for by to_geojson()", n)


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


def _merged(region_or_cell):
    """The FeatureCollection of one MultiPolygon feature: the outline of the
    cells' boxes, drawn natively from the pieces of the region's code set
    (runs and blocks of cells, not cell by cell)."""
    if isinstance(region_or_cell, QuadrelRegion):
        polygons = _native.outline(region_or_cell)
        level, n = region_or_cell.level, region_or_cell.size()
    elif isinstance(region_or_cell, QuadrelCell):
        level, n = region_or_cell.level, 1
        polygons = [[_box_ring(*_native.cell_bounds(region_or_cell.code, level))]]
    else:
        _cells_of(region_or_cell)  # raises TypeError
    feature = {
        "type": "Feature",
        "geometry": {"type": "MultiPolygon", "coordinates": polygons},
        "properties": {"level": level, "cells": n},
    }
    return {"type": "FeatureCollection", "features": [feature]}


def to_geojson(region_or_cell, merge=False):
    """A GeoJSON FeatureCollection (a dict) of a region or a cell.

    Without merge, one Feature per cell, in ascending code order: a Polygon
    of the cell's box (cell_bounds), with the properties "code" (the code as
    a JSON integer), "code_decimal" (the same code as a string of decimal
    digits) and "level". Readers that hold JSON numbers as doubles, as
    JavaScript does, keep integers exactly only up to 2**53; codes reach
    2**64 - 1, so such readers take the code from "code_decimal"
    (BigInt(properties.code_decimal) in JavaScript).
    With merge=True, one Feature whose geometry is a MultiPolygon of the
    outline of all the cells: adjacent cells merged, holes kept, polygons
    that meet at a corner kept apart. Coordinates are [longitude, latitude];
    exterior rings run counter-clockwise and holes clockwise. Readable by
    shapely.geometry.shape and geopandas.GeoDataFrame.from_features.

    MemoryError, naming the sizes, before anything is built when the result
    cannot fit in the memory the process can still get."""
    if merge:
        return _merged(region_or_cell)
    _require_geojson_fits(region_or_cell)
    codes, level = _cells_of(region_or_cell)
    boxes = _boxes(codes, level)
    features = [
        {
            "type": "Feature",
            "geometry": {"type": "Polygon", "coordinates": [_box_ring(*box)]},
            "properties": {"code": code, "code_decimal": str(code), "level": level},
        }
        for code, box in zip(codes, boxes)
    ]
    return {"type": "FeatureCollection", "features": features}
