"""Real shapes for quadrel: exact covers of polygons, lines and points by
the cells of a level, and an index of zones that labels points.

Coordinates are degrees of longitude and latitude: a longitude outside
[-180, 180] or a latitude outside [-90, 90], and a GeoSeries or
GeoDataFrame whose CRS is not geographic, are refused with ValueError
(reproject projected data with .to_crs(4326)). Collections nested more
than MAX_DEPTH deep are refused too.

Needs shapely 2 and NumPy: pip install 'quadrel[geo]'.
"""

from collections.abc import Buffer, Iterable, Mapping
from typing import Any, Final, Literal, Protocol, SupportsIndex, TypeAlias

import numpy as np
import numpy.typing as npt

from quadrel import QuadrelRegion

__all__ = ["cover", "cover_many", "ZoneIndex", "MAX_DEPTH"]

# The deepest nesting of collections taken (a MultiPolygon is one level, a
# GeometryCollection holding it two).
MAX_DEPTH: Final[int]

class _GeoInterface(Protocol):
    @property
    def __geo_interface__(self) -> Mapping[str, Any]: ...

# A shapely geometry (shapely ships no annotations, so any object passes
# here), a GeoJSON-like mapping, an object with __geo_interface__, WKB, or
# (for cover) a GeoSeries or GeoDataFrame.
_Geometry: TypeAlias = Any | Mapping[str, Any] | _GeoInterface | Buffer
_Mode: TypeAlias = Literal["center", "intersects", "within"]

def cover(geometry: _Geometry, level: SupportsIndex, *, mode: _Mode = "center") -> QuadrelRegion:
    """The region of the cells of `level` that cover `geometry` in `mode`.

    geometry: a shapely geometry of any type, a GeoJSON-like mapping (a
    geometry, a Feature or a FeatureCollection), an object with
    __geo_interface__, WKB bytes, or a GeoSeries or GeoDataFrame (the
    collection of all its geometries: the union of their covers), in
    degrees of longitude and latitude.
    mode: "center" (the cell's box centre lies in the geometry, boundary
    included), "intersects" (the closed box shares a point with it) or
    "within" (the closed box lies within it); each cell's box is
    quadrel_io.cell_bounds(code, level), in degrees. Exact for every cell,
    cells on the geometry's edges and vertices included.

    ValueError for a level outside 1 to 32, an unknown mode, an invalid
    polygon (with shapely's reason), coordinates that are not finite, a
    longitude outside [-180, 180] or a latitude outside [-90, 90] (in every
    mode), a GeoSeries or GeoDataFrame whose CRS is not geographic
    (reproject with .to_crs(4326)), collections nested more than MAX_DEPTH
    deep, or corrupt WKB; TypeError for what is not a geometry. An empty
    geometry gives an empty region. MemoryError, before the region is
    built, when it cannot fit.
    """

def cover_many(
    geometries: Iterable[_Geometry | None], level: SupportsIndex, *, mode: _Mode = "center"
) -> list[QuadrelRegion]:
    """cover() of each geometry of a sequence, a shapely geometry array, a
    GeoSeries or a GeoDataFrame (its active geometry column), as a list of
    regions (None gives an empty region). Errors name the position."""

class ZoneIndex:
    """An index of areal zones (Polygons and MultiPolygons) that labels
    points: which zones' interiors hold each point, exactly, as
    shapely.STRtree.query(points, predicate="within") says. A zone's index
    is its position; a point on a zone's edge or vertex is not in that zone.
    The zones may be a GeoSeries or a GeoDataFrame (its active geometry
    column) of a geographic CRS. Indexes pickle, so they can be sent to
    Dask workers.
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
        shape. A longitude outside [-180, 180] or a latitude outside
        [-90, 90] is a ValueError naming its index; NaN is a missing point,
        labelled -1; what is not numbers (None) is a TypeError."""

    def query(self, lng: npt.ArrayLike, lat: npt.ArrayLike) -> tuple[npt.NDArray[np.int64], npt.NDArray[np.int64]]:
        """(point index, zone index) of every pair where the point lies in
        the zone's interior, sorted by point and then zone. Points are
        checked as in label(); a NaN point gives no pair."""
