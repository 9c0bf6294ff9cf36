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

Coordinates are degrees of longitude and latitude: a longitude outside
[-180, 180] or a latitude outside [-90, 90], and a GeoSeries or
GeoDataFrame whose CRS is not geographic, are refused with ValueError
(projected data is reprojected first, with .to_crs(4326)). Collections
nested more than MAX_DEPTH (64) deep are refused too, before shapely
parses them.

Needs shapely 2 and NumPy: pip install 'quadrel[geo]'. geopandas is not
needed: its objects are recognised when the caller has imported it. This
file turns
geometries into coordinate arrays and checks them; the work runs in
quadrel's extension file, loaded from there as quadrel_geo._geo_native,
without the interpreter lock and stopping on Ctrl-C.
"""

import numbers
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

__all__ = ["cover", "cover_many", "ZoneIndex", "MAX_DEPTH"]

# The deepest nesting of collections taken (a MultiPolygon is one level, a
# GeometryCollection holding it two). The parsers of WKB and GeoJSON
# recurse once per level; real data nests a level or two.
MAX_DEPTH = 64

_REPROJECT = ("coordinates must be degrees of longitude and latitude "
              "(reproject projected data first, for example with .to_crs(4326))")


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


def _geopandas_kind(value):
    """"frame" for a GeoDataFrame, "series" for a GeoSeries, else None.
    geopandas is never imported here: an object of its classes can only
    exist once the caller has imported it."""
    geopandas = sys.modules.get("geopandas")
    if geopandas is None:
        return None
    if isinstance(value, geopandas.GeoDataFrame):
        return "frame"
    if isinstance(value, geopandas.GeoSeries):
        return "series"
    return None


def _geoseries(value, kind, what):
    """The geometries of a GeoSeries or of a GeoDataFrame's active geometry
    column, once their CRS is known to be geographic (or unset)."""
    if kind == "frame":
        try:
            value = value.geometry
        except AttributeError:
            raise ValueError(f"{what}: a GeoDataFrame without an active geometry column") from None
    crs = value.crs
    if crs is not None and not crs.is_geographic:
        code = crs.to_epsg()
        name = f"EPSG:{code}" if code is not None else repr(crs.name)
        raise ValueError(f"{what}: the CRS {name} is not geographic: {_REPROJECT}")
    return value


def _wkb_geometry(data, what):
    data = bytes(data)
    problem = _native.wkb_problem(data, MAX_DEPTH)
    if problem is not None:
        raise ValueError(f"{what}: {problem}")
    try:
        return shapely.from_wkb(data)
    except shapely.errors.GEOSException as error:
        raise ValueError(f"{what}: corrupt WKB: {error}") from None


def _check_mapping_depth(mapping, what):
    """Refuses GeoJSON collections nested more than MAX_DEPTH deep, without
    recursion. A collection mapping met twice (a cycle, or one shared by
    several members, whose copies could multiply with each level) is
    refused too."""
    seen = set()
    stack = [(mapping, 0)]
    while stack:
        item, depth = stack.pop()
        if not isinstance(item, Mapping):
            continue  # shape() names what is wrong with it
        kind = item.get("type")
        if kind in ("MultiPoint", "MultiLineString", "MultiPolygon"):
            members = ()
        elif kind == "GeometryCollection":
            members = item.get("geometries")
        elif kind == "FeatureCollection":
            members = item.get("features")
        elif kind == "Feature" and depth == 0:
            stack.append((item.get("geometry"), depth))
            continue
        else:
            continue
        if depth + 1 > MAX_DEPTH:
            raise ValueError(f"{what}: collections nested more than {MAX_DEPTH} deep")
        if kind in ("GeometryCollection", "FeatureCollection"):
            if id(item) in seen:
                raise ValueError(f"{what}: one {kind} mapping appears twice in it (a cycle, or a shared member)")
            seen.add(id(item))
            if isinstance(members, (list, tuple)):
                for member in members:
                    if kind == "FeatureCollection":
                        member = member.get("geometry") if isinstance(member, Mapping) else member
                    stack.append((member, depth + 1))


def _from_feature_collection(mapping, what):
    """A FeatureCollection as the GeometryCollection of its features'
    geometries (features without a geometry are left out)."""
    features = mapping.get("features")
    if not isinstance(features, (list, tuple)):
        raise ValueError(f"{what}: not a valid GeoJSON geometry: a FeatureCollection needs a list of features")
    geometries = []
    for feature in features:
        if not isinstance(feature, Mapping) or feature.get("type") != "Feature":
            raise ValueError(f"{what}: not a valid GeoJSON geometry: a FeatureCollection holds Features only")
        if feature.get("geometry") is not None:
            geometries.append(feature["geometry"])
    return {"type": "GeometryCollection", "geometries": geometries}


def _as_geometry(geometry, what="geometry"):
    """A shapely geometry from any of the accepted forms."""
    if isinstance(geometry, shapely.Geometry):
        return geometry
    if isinstance(geometry, (bytes, bytearray, memoryview)):
        return _wkb_geometry(geometry, what)
    kind = _geopandas_kind(geometry)
    if kind is not None:
        # One geometry from many: the collection of all of them, whose
        # cover is the union of their covers.
        series = _geoseries(geometry, kind, what)
        parts = np.asarray(series.values, dtype=object)
        parts = parts[~(shapely.is_missing(parts) | shapely.is_empty(parts))]
        return shapely.geometrycollections(parts)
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
    _check_mapping_depth(mapping, what)
    if mapping.get("type") == "Feature":
        mapping = mapping.get("geometry")
        if mapping is None:
            return shapely.GeometryCollection()
    elif mapping.get("type") == "FeatureCollection":
        mapping = _from_feature_collection(mapping, what)
    try:
        return shapely.geometry.shape(mapping)
    except RecursionError:  # coordinates in lists nested without end
        raise ValueError(f"{what}: not a valid GeoJSON geometry: coordinates nested too deep") from None
    except (ValueError, TypeError, KeyError, IndexError, AttributeError, shapely.errors.ShapelyError) as error:
        raise ValueError(f"{what}: not a valid GeoJSON geometry: {error}") from None


def _as_geometries(geometries, what="geometries"):
    """The items of a sequence, a shapely geometry array, a GeoSeries or a
    GeoDataFrame's geometry column."""
    if isinstance(geometries, (shapely.Geometry, str, bytes, Mapping)):
        raise TypeError(f"expected a sequence of geometries, not {type(geometries).__name__!r}")
    kind = _geopandas_kind(geometries)
    if kind is not None:
        geometries = _geoseries(geometries, kind, what).values
    if hasattr(geometries, "__array__") and not isinstance(geometries, np.ndarray):
        geometries = np.asarray(geometries, dtype=object)
    if isinstance(geometries, np.ndarray):
        return list(geometries.ravel())
    try:
        return list(geometries)
    except TypeError:
        raise TypeError(f"expected a sequence of geometries, not {type(geometries).__name__!r}") from None


def _simple_parts(geometry, what="geometry"):
    """Points, line strings, linear rings and polygons of a geometry, its
    multi-part and collection members taken apart, one level of nesting at
    a time (no recursion); ValueError past MAX_DEPTH levels."""
    parts, level, depth = [], np.asarray([geometry], dtype=object), 0
    while len(level):
        kinds = shapely.get_type_id(level)
        nested = kinds >= _MULTIPOINT
        if not nested.any():
            parts.extend(level)
            break
        parts.extend(level[~nested])
        depth += 1
        if depth > MAX_DEPTH:
            raise ValueError(f"{what}: collections nested more than {MAX_DEPTH} deep")
        # The members of multi geometries are simple; those of collections
        # are looked at on the next level.
        multi = kinds[nested] != _COLLECTION
        members = level[nested]
        parts.extend(shapely.get_parts(members[multi]))
        level = shapely.get_parts(members[~multi])
    return parts


def _check_valid(polygonal, what):
    if not shapely.is_valid(polygonal):
        raise ValueError(f"{what} is not a valid polygon: {shapely.is_valid_reason(polygonal)}")


class _Builder:
    """Coordinates and parts of one or more geometries, in the arrays the
    native half takes."""

    def __init__(self, what="geometry"):
        self.xy = []
        self.parts = []
        self.count = 0
        self.what = what  # named in errors

    def check(self, coordinates):
        """Coordinates as an (n, 2) float64 array, checked: finite, and
        degrees of longitude and latitude."""
        coordinates = np.asarray(coordinates, dtype=np.float64).reshape(-1, 2)
        if not len(coordinates):
            return coordinates
        if not np.isfinite(coordinates).all():
            raise ValueError(f"{self.what}: coordinates must be finite numbers, not NaN or infinity")
        lng, lat = coordinates[:, 0], coordinates[:, 1]
        if lng.min() < -180.0 or lng.max() > 180.0:
            value = lng[np.argmax(np.abs(lng) > 180.0)].item()
            raise ValueError(f"{self.what}: longitude {value!r} is outside [-180, 180]: {_REPROJECT}")
        if lat.min() < -90.0 or lat.max() > 90.0:
            value = lat[np.argmax(np.abs(lat) > 90.0)].item()
            raise ValueError(f"{self.what}: latitude {value!r} is outside [-90, 90]: {_REPROJECT}")
        return coordinates

    def check_bounds(self, geometry):
        """check() of all the coordinates of a geometry, from its bounds
        first: no copy of the coordinates when they lie in the ranges (NaN
        ones are found when they are added)."""
        min_x, min_y, max_x, max_y = shapely.bounds(geometry).tolist()
        if not (-180.0 <= min_x and max_x <= 180.0 and -90.0 <= min_y and max_y <= 90.0):
            self.check(shapely.get_coordinates(geometry))

    def add(self, coordinates, kinds, counts, zone):
        coordinates = self.check(coordinates)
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


def _geometry_arrays(geometry, mode, what="geometry"):
    """The coordinates and parts of one geometry for a cover, checked."""
    parts = _simple_parts(geometry, what)  # first: refuses what nests too deep
    if geometry.is_empty:
        return None
    # Coordinates outside degrees are refused before any work on them.
    builder = _Builder(what)
    builder.check_bounds(geometry)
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
        # Only area can hold a box, so lines and points add no cell; their
        # coordinates are checked all the same, as in the other modes.
        # Polygons of a collection that overlap or share edges are taken as
        # their union, whose edges bound the area.
        if lines or points:
            builder.check(shapely.get_coordinates(np.asarray(lines + points, dtype=object)))
        lines, points = [], []
        if len(polygons) > 1 and not shapely.is_valid(shapely.multipolygons(polygons)):
            polygons = _simple_parts(shapely.union_all(polygons), what)
            polygons = [p for p in polygons if shapely.get_type_id(p) == _POLYGON and not p.is_empty]
    builder.add_polygons(polygons)
    builder.add_lines(lines)
    builder.add_points(points)
    return builder.arrays()


# ---------------------------------------------------------------------------
# Covers


def cover(geometry, level, *, mode="center"):
    """The region of the cells of `level` that cover `geometry` in `mode`.

    geometry: a shapely geometry of any type, a GeoJSON-like mapping (a
    geometry, a Feature or a FeatureCollection), an object with
    __geo_interface__, WKB bytes, or a GeoSeries or GeoDataFrame (the
    collection of all its geometries: the union of their covers), in
    degrees of longitude and latitude.
    mode: "center" (the cell's box centre lies in the geometry, boundary
    included), "intersects" (the closed box shares a point with it) or
    "within" (the closed box lies within it); each cell's box is
    quadrel_io.cell_bounds(code, level), in degrees. Exact for every cell.

    ValueError for a level outside 1 to 32, an unknown mode, an invalid
    polygon (with shapely's reason), coordinates that are not finite, a
    longitude outside [-180, 180] or a latitude outside [-90, 90] (in every
    mode, lines and points that "within" leaves out included), a GeoSeries
    or GeoDataFrame whose CRS is not geographic (reproject with
    .to_crs(4326)), collections nested more than MAX_DEPTH deep, or corrupt
    WKB; TypeError for what is not a geometry. An empty geometry gives an
    empty region. MemoryError, before the region is built, when it cannot
    fit.
    """
    level = _level(level)
    mode = _mode(mode)
    arrays = _geometry_arrays(_as_geometry(geometry), mode)
    if arrays is None:
        return quadrel.QuadrelRegion(level)
    return _native.cover(arrays[0], arrays[1], level, mode)


def cover_many(geometries, level, *, mode="center"):
    """cover() of each geometry of a sequence, a shapely geometry array, a
    GeoSeries or a GeoDataFrame (its active geometry column), as a list of
    regions (a missing geometry, None, gives an empty region). Errors name
    the geometry's position."""
    level = _level(level)
    mode = _mode(mode)
    regions = []
    for position, item in enumerate(_as_geometries(geometries)):
        what = f"geometry {position}"
        arrays = None if item is None else _geometry_arrays(_as_geometry(item, what), mode, what)
        regions.append(quadrel.QuadrelRegion(level) if arrays is None
                       else _native.cover(arrays[0], arrays[1], level, mode))
    return regions


# ---------------------------------------------------------------------------
# Zones


def _restore_zone_index(xy, parts, zones, level):
    index = ZoneIndex.__new__(ZoneIndex)
    index._build(xy, parts, zones, level)
    return index


def _numbers(values, name):
    """values as a float64 array; TypeError unless they are real numbers
    (integers or floats, in an array of such a dtype or in an object
    array of Python numbers). None is no number: np.asarray would make it
    NaN, a missing point, where it is most likely a mistake."""
    array = values if isinstance(values, np.ndarray) else np.asarray(values)
    kind = array.dtype.kind
    if kind in "iuf":
        return array.astype(np.float64, copy=False)
    if kind == "O":
        stray = next((v for v in array.flat if not _is_number(v)), _NO_STRAY)
        if stray is _NO_STRAY:
            return array.astype(np.float64)
        what = repr(type(stray).__name__)
    elif array.ndim == 0 and not isinstance(values, np.ndarray | np.generic):
        what = repr(type(values).__name__)
    else:
        what = f"an array of dtype {array.dtype}"
    if array.ndim and kind == "O":
        what = f"an array holding {what}"
    raise TypeError(f"{name} must be numbers (degrees), not {what}")


_NO_STRAY = object()


def _is_number(value):
    return isinstance(value, numbers.Real) and not isinstance(value, bool)


def _points(lng, lat):
    """Both as float64 arrays of one shape, flattened (broadcast and strided
    views stay views where they are one-dimensional)."""
    lng, lat = np.broadcast_arrays(_numbers(lng, "lng"), _numbers(lat, "lat"))
    shape = lng.shape
    if lng.ndim != 1:
        lng, lat = lng.reshape(-1), lat.reshape(-1)
    return lng, lat, shape


class ZoneIndex:
    """An index of areal zones that labels points.

    ZoneIndex(geometries, *, level=None): the zones are the items of a
    sequence, a shapely geometry array, a GeoSeries or a GeoDataFrame (its
    active geometry column, of a geographic CRS), each a Polygon or a
    MultiPolygon (or a GeoJSON-like mapping, an object with
    __geo_interface__ or WKB bytes of one), in degrees; a zone's index is
    its position. Another type, an invalid polygon or coordinates outside
    the ranges of degrees are a ValueError naming the position. The index keeps a quadtree of cells of one level (1 to 21;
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
            what = builder.what = f"zone {position}"
            if item is None:
                raise ValueError(f"{what} is None, not a Polygon or MultiPolygon")
            geometry = _as_geometry(item, what)
            kind = shapely.get_type_id(geometry)
            if kind not in (_POLYGON, _MULTIPOLYGON):
                raise ValueError(f"{what} is a {geometry.geom_type}, not a Polygon or MultiPolygon")
            _check_valid(geometry, what)
            builder.add_polygons(_simple_parts(geometry, what), zone=position)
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
        interior holds it, -1 where none does. lng and lat broadcast.

        Points are degrees: a longitude outside [-180, 180] or a latitude
        outside [-90, 90] (infinity included) is a ValueError naming its
        index; NaN is a missing point, labelled -1. What is not numbers
        (None, strings) is a TypeError naming the argument."""
        x, y, shape = _points(lng, lat)
        out = np.empty(len(x), dtype=np.int64)
        self._table.label(x, y, out.view(np.uint64))
        return out.reshape(shape)

    def query(self, lng, lat):
        """Two int64 arrays (point index, zone index) of every pair where the
        point lies in the zone's interior, sorted by point and then zone: the
        pairs of shapely.STRtree(zones).query(points, predicate="within").
        Point indexes count the broadcast points in C order. Points are
        checked as in label(); a NaN point gives no pair."""
        x, y, _ = _points(lng, lat)
        which, zones = self._table.query(x, y)
        return np.frombuffer(which, dtype=np.int64).copy(), np.frombuffer(zones, dtype=np.int64).copy()

    def __reduce__(self):
        return _restore_zone_index, (self._xy, self._parts, self._zones, self.level)

    def __repr__(self):
        return f"<ZoneIndex of {self._zones} zones, level {self.level}>"
