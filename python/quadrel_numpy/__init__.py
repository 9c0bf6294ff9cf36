"""quadrel over NumPy arrays: the codec elementwise, cells on the map, and
regions in bulk.

The eight codec functions of quadrel under the same names and parameter
names, taking arrays (or scalars, lists, array.array, memoryviews, pandas
Series: anything NumPy reads as an array) for every argument, broadcasting
them as NumPy does, and returning arrays: uint64 for grid codes, uint32 for
axis codes, float64 for degrees, a tuple of two arrays for pairs, an array
of str for text. Every element is what the scalar function of quadrel gives
for it, bit for bit. The cell functions give the boxes, centres and areas of
cells, the cells around them on the map and at coarser levels, and codes
read back from their text; two more convert codes to and from the int64
columns of storage formats. Six functions build regions from arrays and read
them back into arrays.

Every elementwise function takes `out=`, as NumPy's ufuncs do: an array (a
tuple of arrays for several results) of the result's exact dtype and shape,
written in place and returned. Every function that allocates states its
cost first: when the result cannot fit in the memory the process can still
get, MemoryError names the sizes before anything is allocated.

This file checks dtypes and values, broadcasts to views of one shape (no
copies: a broadcast dimension has stride 0) and allocates the results; the
loops live in quadrel's extension file, loaded from there as
quadrel_numpy._native. They run without the interpreter lock on large
inputs, holding the regions they read, and stop on Ctrl-C.
"""

import operator
import sys
from importlib.machinery import ExtensionFileLoader
from importlib.util import find_spec, module_from_spec, spec_from_file_location

try:
    import numpy as np
except ImportError as error:  # pragma: no cover - depends on the installation
    raise ImportError(
        "quadrel_numpy needs NumPy, which is an optional dependency of quadrel: "
        "install it with pip install 'quadrel[numpy]'"
    ) from error

from quadrel import QuadrelRegion

__all__ = [
    "get_code",
    "decode_by_mortix",
    "dec2code",
    "code2dec",
    "split_by_bits",
    "to_string",
    "un_magic_bits",
    "merge_by_bits",
    "region_from_codes",
    "region_from_points",
    "region_codes",
    "region_coordinates",
    "region_contains",
    "region_contains_points",
    "cell_bounds",
    "cell_centers",
    "cell_area",
    "coarsen",
    "neighbors",
    "from_string",
    "to_signed",
    "from_signed",
]


def _load_native():
    name = __name__ + "._native"
    origin = find_spec("quadrel").origin
    spec = spec_from_file_location(name, origin, loader=ExtensionFileLoader(name, origin))
    module = module_from_spec(spec)
    sys.modules[name] = module
    return module


_native = _load_native()

_U64_MAX = 2**64 - 1
_U32_MAX = 2**32 - 1
_I64_MIN, _I64_MAX = -(2**63), 2**63 - 1
# Below this many bytes nothing is refused (the native check's own floor).
_SMALL = 8 * 1024 * 1024


# ---------------------------------------------------------------------------
# Arguments to arrays of the kernels' dtypes. The scalar functions' rules
# hold element by element: integers of any kind for codes and levels (a
# negative one raises OverflowError), numbers for coordinates, never text.


def _is_array(x):
    return isinstance(x, np.ndarray) or hasattr(x, "__array__") or hasattr(x, "__array_interface__")


def _index(value, name, limit):
    """One Python object to an int as the scalar functions convert it."""
    try:
        v = operator.index(value)
    except TypeError as error:
        raise TypeError(f"argument '{name}': {error}") from None
    if v < 0:
        raise OverflowError("can't convert negative int to unsigned")
    if v > _U64_MAX:
        raise OverflowError("int too big to convert")
    if v > limit:
        raise OverflowError("out of range integral type conversion attempted")
    return v


def _unsigned(x, name, limit=_U64_MAX):
    """x as an array of uint64 (limit 2**64 - 1) or uint32 (limit 2**32 - 1)."""
    dtype = np.uint64 if limit == _U64_MAX else np.uint32
    if not _is_array(x) and not isinstance(x, (list, tuple, range)) and not _is_buffer(x):
        return np.asarray(_index(x, name, limit), dtype=dtype)
    try:
        a = np.asarray(x)
    except (OverflowError, ValueError):
        a = None
    if a is None or (a.dtype.kind in "fO" and not _is_array(x)):
        # Python ints beyond one dtype, or mixed items: item by item.
        a = np.array(x, dtype=object)
    kind = a.dtype.kind
    if kind == "O":
        flat = [_index(v, name, limit) for v in a.ravel().tolist()]
        return np.array(flat, dtype=dtype).reshape(a.shape)
    if kind == "b":
        return a.astype(dtype)
    if kind not in "iu":
        raise TypeError(f"argument '{name}': an array of dtype {a.dtype} holds no integers")
    if a.size:
        if kind == "i" and a.min() < 0:
            raise OverflowError("can't convert negative int to unsigned")
        if limit != _U64_MAX and a.max() > limit:
            raise OverflowError("out of range integral type conversion attempted")
    return a.astype(dtype, copy=False)


def _is_buffer(x):
    try:
        memoryview(x).release()
    except TypeError:
        return False
    return True


def _float(value, name):
    """One Python object to a float as the scalar functions convert it (no text)."""
    if isinstance(value, (str, bytes, bytearray)):
        raise TypeError(f"argument '{name}': must be real number, not {type(value).__name__}")
    try:
        return float(value)
    except TypeError as error:
        raise TypeError(f"argument '{name}': {error}") from None


def _degrees(x, name):
    """x as an array of float64."""
    if isinstance(x, float):
        return np.asarray(x, dtype=np.float64)
    a = np.asarray(x) if _is_array(x) or isinstance(x, (list, tuple, range)) or _is_buffer(x) else None
    if a is None:
        return np.asarray(_float(x, name), dtype=np.float64)
    kind = a.dtype.kind
    if kind == "O":
        flat = [_float(v, name) for v in a.ravel().tolist()]
        return np.array(flat, dtype=np.float64).reshape(a.shape)
    if kind not in "biuf":
        raise TypeError(f"argument '{name}': an array of dtype {a.dtype} holds no real numbers")
    return a.astype(np.float64, copy=False)


def _broadcast(*arrays):
    shape = np.broadcast_shapes(*(a.shape for a in arrays))
    return shape, [np.broadcast_to(a, shape) for a in arrays]


# ---------------------------------------------------------------------------
# Results: their cost checked before anything is allocated, or `out=`.


def _require(nbytes, what, count):
    """MemoryError naming the sizes unless `nbytes` more bytes can be had."""
    if nbytes > _SMALL:
        _native.require_memory(float(nbytes), what.encode(), int(count))


def _size(shape):
    n = 1
    for d in shape:
        n *= d
    return n


def _outputs(out, specs, function, count=None):
    """The result arrays of `function`, one per (shape, dtype) of `specs`:
    new ones, once their total size is known to fit (`count` elements, by
    default those of the first), or the arrays of `out` (one array, or a
    tuple of as many as there are results) checked."""
    if out is None:
        count = _size(specs[0][0]) if count is None else count
        _require(sum(_size(shape) * np.dtype(dtype).itemsize for shape, dtype in specs),
                 f"elements of the result of {function}()", count)
        return [np.empty(shape, dtype) for shape, dtype in specs]
    given = out if isinstance(out, tuple) else (out,)
    if len(given) != len(specs):
        raise TypeError(f"{function}() has {len(specs)} result(s): out must be "
                        + ("an array" if len(specs) == 1 else f"a tuple of {len(specs)} arrays"))
    for array, (shape, dtype) in zip(given, specs):
        if not isinstance(array, np.ndarray):
            raise TypeError(f"argument 'out': {function}() writes into NumPy arrays, not {type(array).__name__!r}")
        if array.dtype != dtype:
            raise TypeError(f"argument 'out': {function}() writes {np.dtype(dtype)}, not {array.dtype}")
        if array.shape != tuple(shape):
            raise ValueError(f"argument 'out': {function}() writes an array of shape {tuple(shape)}, "
                             f"not {array.shape}")
        if not array.flags.writeable:
            raise ValueError(f"argument 'out': the output array of {function}() is read-only")
    return list(given)


def _result(arrays):
    return arrays[0] if len(arrays) == 1 else tuple(arrays)


# ---------------------------------------------------------------------------
# The codec


def get_code(lng, lat, precision, out=None):
    """Grid codes of longitude/latitude pairs at a level (uint64)."""
    lng, lat, precision = _degrees(lng, "lng"), _degrees(lat, "lat"), _unsigned(precision, "precision")
    shape, views = _broadcast(lng, lat, precision)
    (result,) = _outputs(out, [(shape, np.uint64)], "get_code")
    _native.get_code(*views, result)
    return result


def decode_by_mortix(code, out=None):
    """Grid codes back to (longitude, latitude) in degrees (two float64 arrays)."""
    code = _unsigned(code, "code")
    results = _outputs(out, [(code.shape, np.float64)] * 2, "decode_by_mortix")
    _native.decode_by_mortix(code, *results)
    return tuple(results)


def dec2code(dec, precision, out=None):
    """Axis codes of coordinates at a level (uint32)."""
    dec, precision = _degrees(dec, "dec"), _unsigned(precision, "precision")
    shape, views = _broadcast(dec, precision)
    (result,) = _outputs(out, [(shape, np.uint32)], "dec2code")
    _native.dec2code(*views, result)
    return result


def code2dec(x, out=None):
    """Axis codes back to degrees (float64)."""
    x = _unsigned(x, "x", _U32_MAX)
    (result,) = _outputs(out, [(x.shape, np.float64)], "code2dec")
    _native.code2dec(x, result)
    return result


def split_by_bits(a, out=None):
    """Each 32-bit value's bits spread onto the even bits of 64 (uint64)."""
    a = _unsigned(a, "a", _U32_MAX)
    (result,) = _outputs(out, [(a.shape, np.uint64)], "split_by_bits")
    _native.split_by_bits(a, result)
    return result


def merge_by_bits(m, out=None):
    """The even bits of each 64-bit value gathered (uint32): the longitude axis code."""
    m = _unsigned(m, "m")
    (result,) = _outputs(out, [(m.shape, np.uint32)], "merge_by_bits")
    _native.merge_by_bits(m, result)
    return result


def un_magic_bits(m, out=None):
    """Both axis codes of grid codes: (longitude, latitude), two uint32 arrays."""
    m = _unsigned(m, "m")
    results = _outputs(out, [(m.shape, np.uint32)] * 2, "un_magic_bits")
    _native.un_magic_bits(m, *results)
    return tuple(results)


def to_string(code, level, out=None):
    """The text of grid codes at levels: an array of str.

    The width of the texts comes from the levels as given (a scalar level is
    one element, never broadcast); with out=, an array of str of the
    broadcast shape wide enough for the longest text."""
    code, level = _unsigned(code, "code"), _unsigned(level, "level")
    width = _native.text_width(level)
    shape = np.broadcast_shapes(code.shape, level.shape)
    if out is None:
        (cells,) = _outputs(None, [(shape + (width,), np.uint32)], "to_string", _size(shape))
        result = cells.view(f"U{width}").reshape(shape)
    else:
        (result,) = _outputs(out, [(shape, out.dtype if isinstance(out, np.ndarray) else np.str_)], "to_string")
        if result.dtype.kind != "U" or result.dtype.itemsize // 4 < width:
            raise TypeError(f"argument 'out': to_string() writes str of up to {width} characters, not {result.dtype}")
        cells = np.lib.stride_tricks.as_strided(
            result.view(np.uint32), shape + (result.dtype.itemsize // 4,), result.strides + (4,), writeable=True)
    _, (code, level) = _broadcast(code, level)
    _native.to_string(code, level, cells)
    return result


# ---------------------------------------------------------------------------
# Cells on the map


def _cells(codes, level):
    codes, level = _unsigned(codes, "codes"), _unsigned(level, "level")
    return _broadcast(codes, level)


def cell_bounds(codes, level, out=None):
    """(min_lng, min_lat, max_lng, max_lat) of the cells of codes at levels:
    four float64 arrays, equal element by element to quadrel_io.cell_bounds.
    ValueError naming the first code no point encodes to."""
    shape, views = _cells(codes, level)
    results = _outputs(out, [(shape, np.float64)] * 4, "cell_bounds")
    _native.cell_bounds(*views, *results)
    return tuple(results)


def cell_centers(codes, level, out=None):
    """(lng, lat) of the middle of each cell's box, 0.5 * (min + max) on
    each axis: two float64 arrays."""
    shape, views = _cells(codes, level)
    results = _outputs(out, [(shape, np.float64)] * 2, "cell_centers")
    _native.cell_centers(*views, *results)
    return tuple(results)


def cell_area(codes, level, out=None):
    """The area of each cell's box in square metres on the WGS84 ellipsoid
    (float64); the part of a box beyond a pole has no area."""
    shape, views = _cells(codes, level)
    (result,) = _outputs(out, [(shape, np.float64)], "cell_area")
    _native.cell_area(*views, result)
    return result


def coarsen(codes, level, out=None):
    """The code of the cell at `level` that holds each code (uint64): the
    bits below the level cleared, as encoding the same point at that level
    gives. Level 0 and levels above 31 keep every bit."""
    shape, views = _cells(codes, level)
    (result,) = _outputs(out, [(shape, np.uint64)], "coarsen")
    _native.coarsen(*views, result)
    return result


def neighbors(codes, level, k=1, out=None):
    """The cells within k steps around each cell on the map: an array with
    one dimension more, of (2k + 1)**2 - 1 uint64 codes per cell, north row
    first and west to east within a row (the cell itself left out), and
    2**64 - 1 where the map ends past a pole."""
    try:
        k = operator.index(k)
    except TypeError as error:
        raise TypeError(f"argument 'k': {error}") from None
    if not 0 <= k <= 1000:
        raise ValueError(f"argument 'k': a number of steps from 0 to 1000, not {k}")
    shape, views = _cells(codes, level)
    (result,) = _outputs(out, [(shape + ((2 * k + 1) ** 2 - 1,), np.uint64)], "neighbors", _size(shape))
    _native.neighbors(*views, k, result)
    return result


def from_string(texts, out=None):
    """The codes of texts in the form to_string gives (uint64): a text of n
    digits gives the code of its cell at level n, the bits below zero; "G"
    alone gives 0. ValueError naming the first text of another form."""
    a = np.asarray(texts)
    if a.dtype.kind == "O":
        if not all(isinstance(t, str) for t in a.ravel().tolist()):
            raise TypeError("argument 'texts': from_string() reads str")
        a = a.astype(np.str_) if a.size else np.empty(a.shape, "U1")
    elif a.dtype.kind != "U":
        if a.size:
            raise TypeError(f"argument 'texts': from_string() reads str, not {a.dtype}")
        a = np.empty(a.shape, "U1")
    (result,) = _outputs(out, [(a.shape, np.uint64)], "from_string")
    width = a.dtype.itemsize // 4
    cells = np.ascontiguousarray(a).reshape(-1).view(np.uint32).reshape(a.shape + (width,))
    bad = _native.from_string(cells, result)
    if bad != _U64_MAX:
        raise ValueError(f"{str(a.flat[bad])!r} (element {bad}) is not the text of a code")
    return result


# ---------------------------------------------------------------------------
# Storage as int64


def to_signed(codes, out=None):
    """Codes as int64, the same 64 bits read as two's complement, for
    writers that take signed 64-bit integers only (GeoPackage layers
    through pyogrio); Parquet through pyarrow and DuckDB hold uint64 as it
    is. Bit 63 is the latitude's sign, so the codes of cells south of the
    equator (2**63 and up) become negative; from_signed gives them back."""
    codes = _unsigned(codes, "codes")
    (result,) = _outputs(out, [(codes.shape, np.int64)], "to_signed")
    np.copyto(result, codes.view(np.int64))
    return result


def _signed(values):
    """values as an array of int64, each within [-2**63, 2**63)."""
    if not _is_array(values) and not isinstance(values, (list, tuple, range)) and not _is_buffer(values):
        try:
            v = operator.index(values)
        except TypeError as error:
            raise TypeError(f"argument 'values': {error}") from None
        if not _I64_MIN <= v <= _I64_MAX:
            raise OverflowError("Python int too large to convert to C long")
        return np.asarray(v, dtype=np.int64)
    try:
        a = np.asarray(values)
    except (OverflowError, ValueError):
        a = np.array(values, dtype=object)
    kind = a.dtype.kind
    if a.size == 0 and kind not in "iub":
        return np.empty(a.shape, np.int64)
    if kind == "O":
        flat = []
        for v in a.ravel().tolist():
            try:
                v = operator.index(v)
            except TypeError as error:
                raise TypeError(f"argument 'values': {error}") from None
            if not _I64_MIN <= v <= _I64_MAX:
                raise OverflowError("Python int too large to convert to C long")
            flat.append(v)
        return np.array(flat, dtype=np.int64).reshape(a.shape)
    if kind == "b":
        return a.astype(np.int64)
    if kind not in "iu":
        raise TypeError(f"argument 'values': an array of dtype {a.dtype} holds no integers")
    if kind == "u" and a.dtype.itemsize == 8 and a.size and a.max() > _I64_MAX:
        raise OverflowError("a value of 2**63 or more is no int64: was it converted by to_signed?")
    return a.astype(np.int64, copy=False)


def from_signed(values, out=None):
    """Codes from their int64 form (to_signed's): the same 64 bits read as
    unsigned, uint64."""
    values = _signed(values)
    (result,) = _outputs(out, [(values.shape, np.uint64)], "from_signed")
    np.copyto(result, values.view(np.uint64))
    return result


# ---------------------------------------------------------------------------
# Regions


def _level(level):
    return _index(level, "level", _U64_MAX)


def _builder_fits(values, per_item, function):
    """Refuses at once, with the sizes, a builder whose input (a NumPy array,
    perhaps a broadcast view of a few values) has more elements than the
    memory it needs for them (the codes and their sorting) allows."""
    if isinstance(values, np.ndarray):
        _require(values.size * per_item, f"codes given to {function}()", values.size)


def region_from_codes(codes, level, signed=False):
    """A new QuadrelRegion holding the distinct codes of an array (of
    to_signed's int64 form when signed=True)."""
    _builder_fits(codes, 24 if signed else 16, "region_from_codes")
    codes = from_signed(codes) if signed else _unsigned(codes, "codes")
    return _native.region_from_codes(codes, _level(level))


def region_from_points(lng, lat, level):
    """A new QuadrelRegion holding the grid codes of points at a level."""
    lng, lat = _degrees(lng, "lng"), _degrees(lat, "lat")
    level = _level(level)
    shape, views = _broadcast(lng, lat)
    _require(_size(shape) * 16, "points given to region_from_points()", _size(shape))
    return _native.region_from_points(*views, level)


def _check_region(region):
    if not isinstance(region, QuadrelRegion):
        raise TypeError(
            f"argument 'region': '{type(region).__qualname__}' object cannot be converted to 'QuadrelRegion'"
        )


def region_codes(region):
    """The codes of a region in ascending order (uint64)."""
    _check_region(region)
    while True:
        n = region.size()
        _require(n * 8, "codes asked for by region_codes()", n)
        out = np.empty(n, np.uint64)
        try:
            _native.region_codes(region, out)
            return out
        except ValueError:
            if len(out) == region.size():  # not a size changed by another thread
                raise


def region_coordinates(region):
    """(longitude, latitude) of a region's codes in ascending code order (two float64 arrays)."""
    _check_region(region)
    while True:
        n = region.size()
        _require(n * 16, "codes asked for by region_coordinates()", n)
        lng = np.empty(n, np.float64)
        lat = np.empty(n, np.float64)
        try:
            _native.region_coordinates(region, lng, lat)
            return lng, lat
        except ValueError:
            if n == region.size():
                raise


def region_contains(region, codes, out=None):
    """Whether each code is in the region (bool)."""
    _check_region(region)
    codes = _unsigned(codes, "codes")
    (result,) = _outputs(out, [(codes.shape, np.bool_)], "region_contains")
    _native.region_contains(region, codes, result)
    return result


def region_contains_points(region, lng, lat, out=None):
    """Whether the code of each point at the region's level is in the region (bool)."""
    _check_region(region)
    lng, lat = _degrees(lng, "lng"), _degrees(lat, "lat")
    shape, views = _broadcast(lng, lat)
    (result,) = _outputs(out, [(shape, np.bool_)], "region_contains_points")
    _native.region_contains_points(region, *views, result)
    return result
