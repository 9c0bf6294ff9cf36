"""Real shapes for quadrel: exact covers of polygons, lines and points by
the cells of a level, and an index of zones that labels points.

Needs shapely 2 and NumPy: pip install 'quadrel[geo]'.
"""

from collections.abc import Buffer, Iterable, Mapping
from typing import Any, Literal, Protocol, SupportsIndex, TypeAlias

import numpy as np
import numpy.typing as npt

from quadrel import QuadrelRegion

__all__ = ["cover", "cover_many", "ZoneIndex"]

class _GeoInterface(Protocol):
    @property
    def __geo_interface__(self) -> Mapping[str, Any]: ...

# A shapely geometry (shapely ships no annotations, so any object passes
# here), a GeoJSON-like mapping, an object with __geo_interface__, or WKB.
_Geometry: TypeAlias = Any | Mapping[str, Any] | _GeoInterface | Buffer
_Mode: TypeAlias = Literal["center", "intersects", "within"]

def cover(geometry: _Geometry, level: SupportsIndex, *, mode: _Mode = "center") -> QuadrelRegion:
    """The region of the cells of `level` that cover `geometry` in `mode`.

    geometry: a shapely geometry of any type, a GeoJSON-like mapping (a
    geometry or a Feature), an object with __geo_interface__, or WKB bytes.
    mode: "center" (the cell's box centre lies in the geometry, boundary
    included), "intersects" (the closed box shares a point with it) or
    "within" (the closed box lies within it); each cell's box is
    quadrel_io.cell_bounds(code, level), in degrees. Exact for every cell,
    cells on the geometry's edges and vertices included.

    ValueError for a level outside 1 to 32, an unknown mode, an invalid
    polygon (with shapely's reason), coordinates that are not finite, or
    corrupt WKB; TypeError for what is not a geometry. An empty geometry
    gives an empty region. MemoryError, before the region is built, when it
    cannot fit.
    """

def cover_many(
    geometries: Iterable[_Geometry | None], level: SupportsIndex, *, mode: _Mode = "center"
) -> list[QuadrelRegion]:
    """cover() of each geometry of a sequence, a shapely geometry array or a
    GeoSeries, as a list of regions (None gives an empty region)."""

class ZoneIndex:
    """An index of areal zones (Polygons and MultiPolygons) that labels
    points: which zones' interiors hold each point, exactly, as
    shapely.STRtree.query(points, predicate="within") says. A zone's index
    is its position; a point on a zone's edge or vertex is not in that zone.
    Indexes pickle, so they can be sent to Dask workers.
    """

    def __init__(self, geometries: Iterable[_Geometry], *, level: SupportsIndex | None = None) -> None:
        """The index of the zones, at a level of 1 to 21 (picked from the
        zones' edges when None). ValueError names the position of a zone
        that is no Polygon or MultiPolygon, or is not valid."""

    @property
    def level(self) -> int:
        """The level of the cells the index is made of."""

    def label(self, lng: npt.ArrayLike, lat: npt.ArrayLike) -> npt.NDArray[np.int64]:
        """For each point, the lowest index of a zone whose interior holds
        it, -1 where none does; lng and lat broadcast, the result has their
        shape."""

    def query(self, lng: npt.ArrayLike, lat: npt.ArrayLike) -> tuple[npt.NDArray[np.int64], npt.NDArray[np.int64]]:
        """(point index, zone index) of every pair where the point lies in
        the zone's interior, sorted by point and then zone."""
