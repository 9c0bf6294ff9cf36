"""quadrel over NumPy arrays: the codec elementwise, cells on the map, and
regions in bulk.

The eight codec functions of quadrel under the same names and parameter
names, taking arrays (or scalars, lists, array.array, memoryviews, pandas
Series: anything NumPy reads as an array) for every argument, broadcasting
them as NumPy does, and returning arrays: uint64 for grid codes, uint32 for
axis codes, float64 for degrees, a tuple of two arrays for pairs, an array
of str for text. Every element is what the scalar function of quadrel gives
for it, bit for bit, except where a coordinate is not finite (below). The
cell functions give the boxes, centres and areas of
cells, the cells around them on the map and at coarser levels, and codes
read back from their text; two more convert codes to and from the int64
columns of storage formats. Six functions build regions from arrays and read
them back into arrays.

A coordinate that is not finite (NaN, +-inf, or a missing value read as
NaN: None and pandas' NA in object arrays and nullable columns, masked
elements) names no place, though the codec's arithmetic would give NaN the
code of 0. The four functions of coordinates refuse such a point with a
ValueError naming the argument and its index (nan="raise", the default),
or, with nan="skip", give it no cell: 2**64 - 1 (get_code), 2**32 - 1
(dec2code), left out (region_from_points), False
(region_contains_points). Finite values of any size keep the arithmetic.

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
# hold element by element: integers of any kind for codes and levels,
# numbers for coordinates, never text. The messages name the argument, what
# it takes and, in an array, the index of the first element that is not.


def _is_array(x):
    return isinstance(x, np.ndarray) or hasattr(x, "__array__") or hasattr(x, "__array_interface__")


def _is_na(value):
    """Whether `value` is None or pandas' NA (the missing values of object
    columns and of nullable dtypes). pandas is never imported here: if it
    is not loaded yet, no NA can exist."""
    if value is None:
        return True
    pandas = sys.modules.get("pandas")
    return pandas is not None and value is getattr(pandas, "NA", None)


def _at(index, shape):
    """ ' at index 3' for flat element `index` of an array of `shape` (its
    position in C order, as a tuple for several dimensions); '' for a
    scalar."""
    if not shape:
        return ""
    where = np.unravel_index(index, shape)
    return f" at index {int(where[0])}" if len(shape) == 1 else f" at index {tuple(int(i) for i in where)}"


def _missing(name, what, index, shape):
    return ValueError(f"{name} holds missing values ({what}){_at(index, shape)}; drop or fill them")


def _mask_of(x):
    """The mask of a masked array with masked elements, else None. numpy.ma
    is imported on first use: until a caller has imported it, no masked
    array exists, and a call does not import it for them."""
    ma = sys.modules.get("numpy.ma")
    if ma is not None and isinstance(x, ma.MaskedArray):
        mask = ma.getmaskarray(x)
        if mask.any():
            return mask
    return None


def _nullable_integers(x, a):
    """Whether `a`, NumPy's float view of `x`, holds the integers of a
    nullable integer column (pandas' Int64, UInt64, ...): NumPy reads such a
    column with nulls as float64, NaN for each null."""
    dtype = getattr(x, "dtype", None)
    return a.dtype.kind == "f" and dtype is not None and not isinstance(dtype, np.dtype) \
        and getattr(dtype, "kind", "") in "iu"


def _null_text(dtype):
    """How a column of a nullable dtype shows its nulls: '<NA>' for pandas'."""
    na = getattr(dtype, "na_value", None)
    return repr(na) if na is not None and not isinstance(na, float) else "NaN"


# The ranges of the integer arguments: (lowest, highest, dtype, what an
# element must be).
_U64_RANGE = (0, _U64_MAX, np.uint64, "{} from 0 to 2**64-1")
_U32_RANGE = (0, _U32_MAX, np.uint32, "{} from 0 to 2**32-1")
_I64_RANGE = (_I64_MIN, _I64_MAX, np.int64, "{} from -2**63 to 2**63-1")


def _out_of_range(name, value, bounds, where=""):
    """OverflowError for an integer outside `bounds`, as the scalar
    functions raise it, naming the argument and what it takes."""
    if bounds is _U32_RANGE and 0 <= value <= _U64_MAX:
        return OverflowError(f"{name}: axis codes are below 2**32, got {value}{where}")
    what = bounds[3].format("integers" if where else "an integer")
    hint = " (a code not yet converted by to_signed?)" if bounds is _I64_RANGE and _I64_MAX < value <= _U64_MAX else ""
    return OverflowError(f"{name}: expected {what}, got {value}{where}{hint}")


def _index(value, name, bounds=_U64_RANGE, where=""):
    """One Python object to an int as the scalar functions convert it."""
    try:
        v = operator.index(value)
    except TypeError as error:
        raise TypeError(f"argument '{name}': {error}{where}") from None
    if not bounds[0] <= v <= bounds[1]:
        raise _out_of_range(name, v, bounds, where)
    return v


def _integers(x, name, bounds=_U64_RANGE):
    """x as an array of the dtype of `bounds`, every element within them."""
    dtype = bounds[2]
    if not _is_array(x) and not isinstance(x, (list, tuple, range)) and not _is_buffer(x):
        return np.asarray(_index(x, name, bounds), dtype=dtype)
    mask = _mask_of(x)
    if mask is not None:
        raise _missing(name, "masked", int(np.argmax(mask)), mask.shape)
    try:
        a = np.asarray(x)
    except (OverflowError, ValueError):
        a = None
    if a is None or (a.dtype.kind in "fO" and not _is_array(x)):
        # Python ints beyond one dtype, or mixed items: item by item.
        a = np.array(x, dtype=object)
    kind = a.dtype.kind
    if kind == "O":
        flat = a.ravel().tolist()
        for i, v in enumerate(flat):
            if _is_na(v):
                raise _missing(name, "None" if v is None else repr(v), i, a.shape)
            flat[i] = _index(v, name, bounds, _at(i, a.shape))
        return np.array(flat, dtype=dtype).reshape(a.shape)
    if kind == "b":
        return a.astype(dtype)
    if _nullable_integers(x, a):
        holes = np.isnan(a)
        if holes.any():
            raise _missing(name, _null_text(x.dtype), int(np.argmax(holes)), a.shape)
    if kind not in "iu":
        if a.size == 0 and bounds is _I64_RANGE:
            return np.empty(a.shape, dtype)
        raise TypeError(f"argument '{name}': an array of dtype {a.dtype} holds no integers")
    if a.size:
        lo, hi = bounds[0], bounds[1]
        low = kind == "i" and a.min() < lo
        high = np.iinfo(a.dtype).max > hi and a.max() > hi
        if low or high:
            flat = a.ravel()
            i = int(np.argmax((flat < lo) | (flat > hi)))
            raise _out_of_range(name, int(flat[i]), bounds, _at(i, a.shape))
    return a.astype(dtype, copy=False)


def _unsigned(x, name, limit=_U64_MAX):
    """x as an array of uint64 (limit 2**64 - 1) or uint32 (limit 2**32 - 1)."""
    return _integers(x, name, _U64_RANGE if limit == _U64_MAX else _U32_RANGE)


def _is_buffer(x):
    try:
        memoryview(x).release()
    except TypeError:
        return False
    return True


def _float(value, name):
    """One Python object to a float as the scalar functions convert it (no
    text); None and pandas' NA, missing values, to NaN."""
    if isinstance(value, (str, bytes, bytearray)):
        raise TypeError(f"argument '{name}': must be real number, not {type(value).__name__}")
    if _is_na(value):
        return np.nan
    try:
        return float(value)
    except TypeError as error:
        raise TypeError(f"argument '{name}': {error}") from None


def _degrees(x, name):
    """x as an array of float64; the missing values of object arrays, of
    masked arrays and of nullable columns (None, NA, masked elements) become
    NaN, which the coordinate functions then refuse or skip as their `nan=`
    says."""
    if isinstance(x, float):
        return np.asarray(x, dtype=np.float64)
    a = np.asarray(x) if _is_array(x) or isinstance(x, (list, tuple, range)) or _is_buffer(x) else None
    if a is None:
        return np.asarray(_float(x, name), dtype=np.float64)
    kind = a.dtype.kind
    if kind == "O":
        flat = [_float(v, name) for v in a.ravel().tolist()]
        a = np.array(flat, dtype=np.float64).reshape(a.shape)
    elif kind not in "biuf":
        raise TypeError(f"argument '{name}': an array of dtype {a.dtype} holds no real numbers")
    mask = _mask_of(x)
    if mask is not None:
        return np.where(mask, np.nan, a.astype(np.float64, copy=False))
    return a.astype(np.float64, copy=False)


# ---------------------------------------------------------------------------
# Coordinates that are not finite. NaN, the infinities and the missing
# values read as NaN name no place: by default the coordinate functions
# refuse them (the arithmetic of the codec would give NaN the code of 0,
# the cell of (0, 0)); nan="skip" gives no cell for such a point instead.

_NAN_POLICIES = ("raise", "skip")
# The kernels' policies (core/array_codec.hpp): refuse at the first such
# point, or mark it.
_STOP, _MARK = 2, 1


def _skips(nan):
    """True for nan="skip", False for "raise"; ValueError for anything else."""
    if isinstance(nan, str) and nan in _NAN_POLICIES:
        return nan == "skip"
    raise ValueError(f"nan: expected 'raise' or 'skip', got {nan!r}")


def _what_is_missing(given, value, index):
    """How the caller wrote element `index` (a tuple) of a coordinate
    argument whose float value is `value`: 'NaN', 'inf', '-inf', 'None',
    '<NA>' or 'masked'."""
    if np.isinf(value):
        return "inf" if value > 0 else "-inf"
    mask = _mask_of(given)
    if mask is not None and mask[index]:
        return "masked"
    if not _is_array(given) and not isinstance(given, (list, tuple, range)) and not _is_buffer(given):
        return "NaN" if not _is_na(given) else ("None" if given is None else repr(given))
    dtype = getattr(given, "dtype", None)
    if dtype is not None and not isinstance(dtype, np.dtype):
        return _null_text(dtype)  # a nullable column read as float64, NaN for each null
    if dtype is None or dtype == object:
        item = np.asarray(given, dtype=object)[index]
        if _is_na(item):
            return "None" if item is None else repr(item)
    return "NaN"


def _refuse_non_finite(function, flat, shape, arguments, skipped):
    """ValueError for the point at flat index `flat` of the broadcast
    `shape`: the first of `arguments` ((name, as given, as float64)) that is
    not finite there, with its own index; `skipped` says what nan="skip"
    does with the point."""
    where = np.unravel_index(flat, shape) if shape else ()
    for name, given, values in arguments:
        own = tuple(0 if n == 1 else int(i) for i, n in zip(where[len(where) - values.ndim:], values.shape))
        value = float(values[own])
        if not np.isfinite(value):
            label = name if not own else f"{name}[{', '.join(map(str, own))}]"
            return ValueError(
                f"{label} is {_what_is_missing(given, value, own)}: a missing or infinite coordinate names "
                f"no place; drop or fill it, or pass nan='skip' to {function}() {skipped}")
    raise AssertionError("no coordinate is missing there")  # pragma: no cover - the kernel found one


def _check_points(function, shape, views, arguments, skipped):
    """Refuses the first point of the broadcast views (lng, lat) with a
    coordinate that is not finite, before anything is written."""
    bad = _native.first_non_finite(*views)
    if bad != _U64_MAX:
        raise _refuse_non_finite(function, bad, shape, arguments, skipped)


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


def get_code(lng, lat, precision, out=None, *, nan="raise"):
    """Grid codes of longitude/latitude pairs at a level (uint64). A point
    with a coordinate that is not finite (NaN, +-inf, or a missing value:
    None, pandas' NA, a masked element) raises ValueError naming the first
    one (nan="raise"), or gets 2**64 - 1, no cell's code (nan="skip")."""
    skip = _skips(nan)
    arguments = (("lng", lng, _degrees(lng, "lng")), ("lat", lat, _degrees(lat, "lat")))
    precision = _unsigned(precision, "precision")
    shape, views = _broadcast(arguments[0][2], arguments[1][2], precision)
    (result,) = _outputs(out, [(shape, np.uint64)], "get_code")
    skipped = "for 2**64-1 in its place"
    if out is not None and not skip:
        _check_points("get_code", shape, views[:2], arguments, skipped)
    bad = _native.get_code(*views, result, _MARK if skip else _STOP)
    if bad != _U64_MAX and not skip:
        raise _refuse_non_finite("get_code", bad, shape, arguments, skipped)
    return result


def decode_by_mortix(code, out=None):
    """Grid codes back to (longitude, latitude) in degrees (two float64 arrays)."""
    code = _unsigned(code, "code")
    results = _outputs(out, [(code.shape, np.float64)] * 2, "decode_by_mortix")
    _native.decode_by_mortix(code, *results)
    return tuple(results)


def dec2code(dec, precision, out=None, *, nan="raise"):
    """Axis codes of coordinates at a level (uint32). A coordinate that is
    not finite (NaN, +-inf, a missing value) raises ValueError naming the
    first one (nan="raise"), or gets 2**32 - 1 (nan="skip")."""
    skip = _skips(nan)
    arguments = (("dec", dec, _degrees(dec, "dec")),)
    precision = _unsigned(precision, "precision")
    shape, views = _broadcast(arguments[0][2], precision)
    (result,) = _outputs(out, [(shape, np.uint32)], "dec2code")
    skipped = "for 2**32-1 in its place"
    if out is not None and not skip:
        _check_points("dec2code", shape, (views[0], views[0]), arguments, skipped)
    bad = _native.dec2code(*views, result, _MARK if skip else _STOP)
    if bad != _U64_MAX and not skip:
        raise _refuse_non_finite("dec2code", bad, shape, arguments, skipped)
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


def from_signed(values, out=None):
    """Codes from their int64 form (to_signed's): the same 64 bits read as
    unsigned, uint64."""
    values = _integers(values, "values", _I64_RANGE)
    (result,) = _outputs(out, [(values.shape, np.uint64)], "from_signed")
    np.copyto(result, values.view(np.uint64))
    return result


# ---------------------------------------------------------------------------
# Regions


def _level(level):
    return _index(level, "level")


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
    codes = _integers(codes, "codes", _I64_RANGE).view(np.uint64) if signed else _unsigned(codes, "codes")
    return _native.region_from_codes(codes, _level(level))


def region_from_points(lng, lat, level, *, nan="raise"):
    """A new QuadrelRegion holding the grid codes of points at a level. A
    point with a coordinate that is not finite (NaN, +-inf, a missing
    value) raises ValueError naming the first one (nan="raise"), or is left
    out (nan="skip")."""
    skip = _skips(nan)
    arguments = (("lng", lng, _degrees(lng, "lng")), ("lat", lat, _degrees(lat, "lat")))
    level = _level(level)
    shape, views = _broadcast(arguments[0][2], arguments[1][2])
    _require(_size(shape) * 16, "points given to region_from_points()", _size(shape))
    if not skip:
        _check_points("region_from_points", shape, views, arguments, "to leave it out")
    return _native.region_from_points(*views, level, int(skip))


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


def region_contains_points(region, lng, lat, out=None, *, nan="raise"):
    """Whether the code of each point at the region's level is in the region
    (bool). A point with a coordinate that is not finite (NaN, +-inf, a
    missing value) raises ValueError naming the first one (nan="raise"), or
    is in no region: False (nan="skip")."""
    _check_region(region)
    skip = _skips(nan)
    arguments = (("lng", lng, _degrees(lng, "lng")), ("lat", lat, _degrees(lat, "lat")))
    shape, views = _broadcast(arguments[0][2], arguments[1][2])
    (result,) = _outputs(out, [(shape, np.bool_)], "region_contains_points")
    if not skip:
        _check_points("region_contains_points", shape, views, arguments, "for False")
    _native.region_contains_points(region, *views, result, int(skip))
    return result
