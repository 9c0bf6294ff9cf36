"""Exchange for quadrel: regions as bytes, pickling and copying of cells and
regions, and cells and regions as geometry (boxes and GeoJSON).

Pickle and copy support for QuadrelRegion (as its bytes) and QuadrelCell
(as its code and level) is registered when quadrel is imported, through the
reducers of this module; unpickling imports it by itself. Needs nothing
beyond the standard library.
"""

from collections.abc import Buffer
from typing import Any, SupportsIndex

from quadrel import QuadrelCell, QuadrelRegion

__all__ = ["to_bytes", "from_bytes", "cell_bounds", "to_geojson"]

def to_bytes(region: QuadrelRegion) -> bytes:
    """The byte form of a region: its level and codes, compact and
    versioned, with a checksum. Equal regions give equal bytes."""

def from_bytes(data: Buffer) -> QuadrelRegion:
    """The region whose byte form is `data` (bytes, bytearray, memoryview or
    any bytes-like object). Everything is checked before the region is
    built: truncated, corrupt or hostile input raises ValueError naming the
    problem."""

def cell_bounds(code: SupportsIndex, level: SupportsIndex) -> tuple[float, float, float, float]:
    """`(min_lng, min_lat, max_lng, max_lat)` in decimal degrees: the box of
    the points that encode to `code` at `level`.

    The edges are exact: every point strictly inside the box encodes to the
    code, and every point beyond an edge does not. Cells of negative
    coordinates extend away from zero from the corner decode_by_mortix
    gives; cells whose minutes or seconds pass 59 are cut short. Above
    level 21 the last 0.0002 second of each odd second encodes to the first
    cell of that second and is left out of its box. ValueError when the
    code has bits below the level, or when no point encodes to it.
    """

def to_geojson(region_or_cell: QuadrelRegion | QuadrelCell, merge: bool = False) -> dict[str, Any]:
    """A GeoJSON FeatureCollection (a dict) of a region or a cell.

    Without merge, one Feature per cell in ascending code order: a Polygon
    of the cell's box (cell_bounds) with the properties "code" (an int),
    "code_decimal" (the code as a string of decimal digits, for readers
    such as JavaScript whose numbers keep integers exactly only up to
    2**53) and "level".
    With merge=True, one Feature whose geometry is a MultiPolygon of the
    outline of all the cells: adjacent cells merged, holes kept. Coordinates
    are [longitude, latitude]; exterior rings run counter-clockwise.
    MemoryError, naming the sizes, before anything is built when the
    result cannot fit in the memory the process can still get.
    """
