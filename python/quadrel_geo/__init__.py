"""Real shapes for quadrel: exact covers of polygons, lines and points by
the cells of a level, and an index of zones that labels points.

cover() turns a geometry into the region of the cells it covers, in one of
three modes defined on each cell's box (quadrel_io.cell_bounds), in the
plane of longitude and latitude degrees that shapely works in:

- "center": cells whose box centre lies in the geometry, boundary included;
- "intersects": cells whose closed box shares a point with the geometry;
- "within": cells whose closed box lies within the geometry.

The answer for every cell is the one shapely gives for the cell's box
(intersects_xy of the centre, intersects and covers of the box), including
edges and vertices that lie exactly on cell lines: the predicates are
computed exactly on the double coordinates. The work follows the boundary:
aligned blocks of cells are judged from coarse to fine, a block wholly
inside becomes one run of the region and a block wholly outside is dropped.

ZoneIndex labels points against many polygons: which zones' interiors hold
each point, as shapely.STRtree.query(points, predicate="within") gives.

Needs shapely 2 and NumPy: pip install 'quadrel[geo]'. This file turns
geometries into coordinate arrays and checks them; the work runs in
quadrel's extension file, loaded from there as quadrel_geo._geo_native,
without the interpreter lock and stopping on Ctrl-C.
"""

import operator
import sys
from collections.abc import Mapping
from importlib.machinery import ExtensionFileLoader
from importlib.util import find_spec, module_from_spec, spec_from_file_location

try:
    import numpy as np
    import shapely
except ImportError as error:  # pragma: no cover - depends on the installation
    raise ImportError(
        "quadrel_geo needs shapely 2 and NumPy, which are optional dependencies of quadrel: "
        "install them with pip install 'quadrel[geo]'"
    ) from error

import quadrel  # noqa: F401  (the region class the covers are made of)

__all__ = ["cover", "cover_many", "ZoneIndex"]


def _load_native():
    name = __name__ + "._geo_native"
    if name in sys.modules:
        return sys.modules[name]
    origin = find_spec("quadrel").origin
    spec = spec_from_file_location(name, origin, loader=ExtensionFileLoader(name, origin))
    module = module_from_spec(spec)
    sys.modules[name] = module
    return module


_native = _load_native()

_MODES = {"center": 0, "intersects": 1, "within": 2}

# Kinds of parts, as the native half reads them: four integers per part,
# (kind, first coordinate, end coordinate, zone).
_SHELL, _HOLE, _LINE, _POINTS = 0, 1, 2, 3

# shapely's geometry type ids
_POINT, _LINESTRING, _LINEARRING, _POLYGON = 0, 1, 2, 3
_MULTIPOINT, _MULTILINESTRING, _MULTIPOLYGON, _COLLECTION = 4, 5, 6, 7


# ---------------------------------------------------------------------------
# Arguments


def _level(level, highest=32):
    try:
        value = operator.index(level)
    except TypeError:
        raise TypeError(f"level must be an integer, not {type(level).__name__!r}") from None
    if not 1 <= value <= highest:
        raise ValueError(f"level must be 1 to {highest}, not {value}")
    return value


def _mode(mode):
    if not isinstance(mode, str) or mode not in _MODES:
        raise ValueError(f"mode must be 'center', 'intersects' or 'within', not {mode!r}")
    return _MODES[mode]


def _as_geometry(geometry):
    """A shapely geometry from any of the accepted forms."""
    if isinstance(geometry, shapely.Geometry):
        return geometry
    if isinstance(geometry, (bytes, bytearray, memoryview)):
        try:
            return shapely.from_wkb(bytes(geometry))
        except shapely.errors.GEOSException as error:
            raise ValueError(f"corrupt WKB: {error}") from None
    if hasattr(geometry, "__geo_interface__"):
        mapping = geometry.__geo_interface__
    elif isinstance(geometry, Mapping):
        mapping = geometry
    else:
        raise TypeError(
            "expected a shapely geometry, a GeoJSON-like mapping, an object with __geo_interface__ "
            f"or WKB bytes, not {type(geometry).__name__!r}")
    if not isinstance(mapping, Mapping):
        raise TypeError(f"__geo_interface__ gave {type(mapping).__name__!r}, not a mapping")
    if mapping.get("type") == "Feature":
        mapping = mapping.get("geometry")
        if mapping is None:
            return shapely.GeometryCollection()
    try:
        return shapely.geometry.shape(mapping)
    except (ValueError, TypeError, KeyError, IndexError, AttributeError, shapely.errors.ShapelyError) as error:
        raise ValueError(f"not a valid GeoJSON geometry: {error}") from None


def _as_geometries(geometries):
    """The items of a sequence, a shapely geometry array or a GeoSeries."""
    if isinstance(geometries, (shapely.Geometry, str, bytes, Mapping)):
        raise TypeError(f"expected a sequence of geometries, not {type(geometries).__name__!r}")
    if hasattr(geometries, "__array__") and not isinstance(geometries, np.ndarray):
        geometries = np.asarray(geometries, dtype=object)
    if isinstance(geometries, np.ndarray):
        return list(geometries.ravel())
    try:
        return list(geometries)
    except TypeError:
        raise TypeError(f"expected a sequence of geometries, not {type(geometries).__name__!r}") from None


def _simple_parts(geometry):
    """Points, line strings, linear rings and polygons of a geometry, its
    multi-part and collection members taken apart."""
    kind = shapely.get_type_id(geometry)
    if kind in (_MULTIPOINT, _MULTILINESTRING, _MULTIPOLYGON):
        return list(shapely.get_parts(geometry))
    if kind == _COLLECTION:
        parts = []
        for member in shapely.get_parts(geometry):
            parts.extend(_simple_parts(member))
        return parts
    return [geometry]


def _check_valid(polygonal, what):
    if not shapely.is_valid(polygonal):
        raise ValueError(f"{what} is not a valid polygon: {shapely.is_valid_reason(polygonal)}")


class _Builder:
    """Coordinates and parts of one or more geometries, in the arrays the
    native half takes."""

    def __init__(self):
        self.xy = []
        self.parts = []
        self.count = 0

    def add(self, coordinates, kinds, counts, zone):
        coordinates = np.asarray(coordinates, dtype=np.float64).reshape(-1, 2)
        if not np.isfinite(coordinates).all():
            raise ValueError("coordinates must be finite numbers, not NaN or infinity")
        self.xy.append(coordinates)
        ends = self.count + np.cumsum(counts, dtype=np.uint64)
        firsts = ends - np.asarray(counts, dtype=np.uint64)
        block = np.empty((len(ends), 4), dtype=np.uint64)
        block[:, 0] = kinds
        block[:, 1] = firsts
        block[:, 2] = ends
        block[:, 3] = zone
        self.parts.append(block)
        self.count += len(coordinates)

    def add_polygons(self, polygons, zone=0):
        """Exterior rings (kind 0) followed by their holes (kind 1)."""
        if not len(polygons):
            return
        rings, owner = shapely.get_rings(np.asarray(polygons, dtype=object), return_index=True)
        if not len(rings):
            return
        counts = shapely.get_num_coordinates(rings)
        kinds = np.full(len(rings), _HOLE, dtype=np.uint64)
        kinds[np.r_[True, owner[1:] != owner[:-1]]] = _SHELL
        self.add(shapely.get_coordinates(rings), kinds, counts, zone)

    def add_lines(self, lines, zone=0):
        lines = [line for line in lines if not line.is_empty]
        if lines:
            counts = shapely.get_num_coordinates(np.asarray(lines, dtype=object))
            self.add(shapely.get_coordinates(lines), _LINE, counts, zone)

    def add_points(self, points, zone=0):
        points = [point for point in points if not point.is_empty]
        if points:
            self.add(shapely.get_coordinates(points), _POINTS, [len(points)], zone)

    def arrays(self):
        xy = np.ascontiguousarray(np.concatenate(self.xy).ravel()) if self.xy else np.empty(0, np.float64)
        parts = np.ascontiguousarray(np.concatenate(self.parts).ravel()) if self.parts else np.empty(0, np.uint64)
        return xy, parts


def _geometry_arrays(geometry, mode):
    """The coordinates and parts of one geometry for a cover, checked."""
    if geometry.is_empty:
        return None
    parts = _simple_parts(geometry)
    kinds = shapely.get_type_id(np.asarray(parts, dtype=object)) if parts else np.empty(0, dtype=int)
    polygons = [part for part, kind in zip(parts, kinds) if kind == _POLYGON and not part.is_empty]
    lines = [part for part, kind in zip(parts, kinds) if kind in (_LINESTRING, _LINEARRING)]
    points = [part for part, kind in zip(parts, kinds) if kind == _POINT]
    if shapely.get_type_id(geometry) in (_POLYGON, _MULTIPOLYGON):
        _check_valid(geometry, "the geometry")
    else:
        for polygon in polygons:
            _check_valid(polygon, "a polygon of the collection")
    if mode == _MODES["within"]:
        # Only area can hold a box. Polygons of a collection that overlap or
        # share edges are taken as their union, whose edges bound the area.
        lines, points = [], []
        if len(polygons) > 1 and not shapely.is_valid(shapely.multipolygons(polygons)):
            polygons = _simple_parts(shapely.union_all(polygons))
            polygons = [p for p in polygons if shapely.get_type_id(p) == _POLYGON and not p.is_empty]
    builder = _Builder()
    builder.add_polygons(polygons)
    builder.add_lines(lines)
    builder.add_points(points)
    return builder.arrays()


# ---------------------------------------------------------------------------
# Covers


def cover(geometry, level, *, mode="center"):
    """The region of the cells of `level` that cover `geometry` in `mode`.

    geometry: a shapely geometry of any type, a GeoJSON-like mapping (a
    geometry or a Feature), an object with __geo_interface__, or WKB bytes.
    mode: "center" (the cell's box centre lies in the geometry, boundary
    included), "intersects" (the closed box shares a point with it) or
    "within" (the closed box lies within it); each cell's box is
    quadrel_io.cell_bounds(code, level), in degrees. Exact for every cell.

    ValueError for a level outside 1 to 32, an unknown mode, an invalid
    polygon (with shapely's reason), coordinates that are not finite, or
    corrupt WKB; TypeError for what is not a geometry. An empty geometry
    gives an empty region. MemoryError, before the region is built, when it
    cannot fit.
    """
    level = _level(level)
    mode = _mode(mode)
    arrays = _geometry_arrays(_as_geometry(geometry), mode)
    if arrays is None:
        return quadrel.QuadrelRegion(level)
    return _native.cover(arrays[0], arrays[1], level, mode)


def cover_many(geometries, level, *, mode="center"):
    """cover() of each geometry of a sequence, a shapely geometry array or a
    GeoSeries, as a list of regions (a missing geometry, None, gives an
    empty region)."""
    level = _level(level)
    _mode(mode)
    return [quadrel.QuadrelRegion(level) if geometry is None else cover(geometry, level, mode=mode)
            for geometry in _as_geometries(geometries)]


# ---------------------------------------------------------------------------
# Zones


def _restore_zone_index(xy, parts, zones, level):
    index = ZoneIndex.__new__(ZoneIndex)
    index._build(xy, parts, zones, level)
    return index


def _points(lng, lat):
    """Both as float64 arrays of one shape, flattened (broadcast and strided
    views stay views where they are one-dimensional)."""
    lng, lat = np.broadcast_arrays(np.asarray(lng, dtype=np.float64), np.asarray(lat, dtype=np.float64))
    shape = lng.shape
    if lng.ndim != 1:
        lng, lat = lng.reshape(-1), lat.reshape(-1)
    return lng, lat, shape


class ZoneIndex:
    """An index of areal zones that labels points.

    ZoneIndex(geometries, *, level=None): the zones are the items of a
    sequence, a shapely geometry array or a GeoSeries, each a Polygon or a
    MultiPolygon (or a GeoJSON-like mapping, an object with
    __geo_interface__ or WKB bytes of one); a zone's index is its position.
    Another type, or an invalid polygon, is a ValueError naming the
    position. The index keeps a quadtree of cells of one level (1 to 21;
    picked from the zones' edges when None): points in cells wholly inside
    or outside every zone are answered from their codes, the others by an
    exact point-in-polygon test. A point on a zone's edge or vertex is not
    in that zone, as in shapely. Indexes pickle (as their zones' coordinates,
    rebuilt when loaded), so they can be sent to Dask workers.
    """

    def __init__(self, geometries, *, level=None):
        highest = None if level is None else _level(level, 21)
        builder = _Builder()
        zones = _as_geometries(geometries)
        for position, item in enumerate(zones):
            if item is None:
                raise ValueError(f"zone {position} is None, not a Polygon or MultiPolygon")
            geometry = _as_geometry(item)
            kind = shapely.get_type_id(geometry)
            if kind not in (_POLYGON, _MULTIPOLYGON):
                raise ValueError(f"zone {position} is a {geometry.geom_type}, not a Polygon or MultiPolygon")
            _check_valid(geometry, f"zone {position}")
            try:
                builder.add_polygons(_simple_parts(geometry), zone=position)
            except ValueError as error:
                raise ValueError(f"zone {position}: {error}") from None
        xy, parts = builder.arrays()
        self._build(xy, parts, len(zones), 0 if highest is None else highest)

    def _build(self, xy, parts, zones, level):
        self._table = _native.ZoneTable(xy, parts, zones, level)
        self._xy, self._parts, self._zones = xy, parts, zones

    @property
    def level(self):
        """The level of the cells the index is made of."""
        return self._table.level()

    def label(self, lng, lat):
        """An int64 array: for each point, the lowest index of a zone whose
        interior holds it, -1 where none does. lng and lat broadcast."""
        x, y, shape = _points(lng, lat)
        out = np.empty(len(x), dtype=np.int64)
        self._table.label(x, y, out.view(np.uint64))
        return out.reshape(shape)

    def query(self, lng, lat):
        """Two int64 arrays (point index, zone index) of every pair where the
        point lies in the zone's interior, sorted by point and then zone: the
        pairs of shapely.STRtree(zones).query(points, predicate="within").
        Point indexes count the broadcast points in C order."""
        x, y, _ = _points(lng, lat)
        which, zones = self._table.query(x, y)
        return np.frombuffer(which, dtype=np.int64).copy(), np.frombuffer(zones, dtype=np.int64).copy()

    def __reduce__(self):
        return _restore_zone_index, (self._xy, self._parts, self._zones, self.level)

    def __repr__(self):
        return f"<ZoneIndex of {self._zones} zones, level {self.level}>"
