"""quadrel over NumPy arrays: the codec elementwise, and regions in bulk.

The eight codec functions of quadrel under the same names and parameter
names, taking arrays (or scalars, lists, array.array, memoryviews, pandas
Series: anything NumPy reads as an array) for every argument, broadcasting
them as NumPy does, and returning arrays: uint64 for grid codes, uint32 for
axis codes, float64 for degrees, a tuple of two arrays for pairs, an array
of str for text. Every element is what the scalar function of quadrel gives
for it, bit for bit. Six functions build regions from arrays and read them
back into arrays.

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
# The codec


def get_code(lng, lat, precision):
    """Grid codes of longitude/latitude pairs at a level (uint64)."""
    lng, lat, precision = _degrees(lng, "lng"), _degrees(lat, "lat"), _unsigned(precision, "precision")
    shape, views = _broadcast(lng, lat, precision)
    out = np.empty(shape, np.uint64)
    _native.get_code(*views, out)
    return out


def decode_by_mortix(code):
    """Grid codes back to (longitude, latitude) in degrees (two float64 arrays)."""
    code = _unsigned(code, "code")
    lng = np.empty(code.shape, np.float64)
    lat = np.empty(code.shape, np.float64)
    _native.decode_by_mortix(code, lng, lat)
    return lng, lat


def dec2code(dec, precision):
    """Axis codes of coordinates at a level (uint32)."""
    dec, precision = _degrees(dec, "dec"), _unsigned(precision, "precision")
    shape, views = _broadcast(dec, precision)
    out = np.empty(shape, np.uint32)
    _native.dec2code(*views, out)
    return out


def code2dec(x):
    """Axis codes back to degrees (float64)."""
    x = _unsigned(x, "x", _U32_MAX)
    out = np.empty(x.shape, np.float64)
    _native.code2dec(x, out)
    return out


def split_by_bits(a):
    """Each 32-bit value's bits spread onto the even bits of 64 (uint64)."""
    a = _unsigned(a, "a", _U32_MAX)
    out = np.empty(a.shape, np.uint64)
    _native.split_by_bits(a, out)
    return out


def merge_by_bits(m):
    """The even bits of each 64-bit value gathered (uint32): the longitude axis code."""
    m = _unsigned(m, "m")
    out = np.empty(m.shape, np.uint32)
    _native.merge_by_bits(m, out)
    return out


def un_magic_bits(m):
    """Both axis codes of grid codes: (longitude, latitude), two uint32 arrays."""
    m = _unsigned(m, "m")
    lng = np.empty(m.shape, np.uint32)
    lat = np.empty(m.shape, np.uint32)
    _native.un_magic_bits(m, lng, lat)
    return lng, lat


def _text_length(level):
    lengths = 1 + level.astype(np.int64) + (level > 10) + (level > 16) + (level > 22)
    return np.where((level == 0) | (level > 32), 1, lengths)


def to_string(code, level):
    """The text of grid codes at levels: an array of str."""
    code, level = _unsigned(code, "code"), _unsigned(level, "level")
    shape, (code, level) = _broadcast(code, level)
    width = int(_text_length(level).max()) if level.size else 1
    cells = np.empty(shape + (width,), np.uint32)
    _native.to_string(code, level, cells)
    return cells.view(f"U{width}").reshape(shape)


# ---------------------------------------------------------------------------
# Regions


def _level(level):
    return _index(level, "level", _U64_MAX)


def region_from_codes(codes, level):
    """A new QuadrelRegion holding the distinct codes of an array."""
    codes = _unsigned(codes, "codes")
    return _native.region_from_codes(codes, _level(level))


def region_from_points(lng, lat, level):
    """A new QuadrelRegion holding the grid codes of points at a level."""
    lng, lat = _degrees(lng, "lng"), _degrees(lat, "lat")
    level = _level(level)
    _, views = _broadcast(lng, lat)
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
        out = np.empty(region.size(), np.uint64)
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
        lng = np.empty(n, np.float64)
        lat = np.empty(n, np.float64)
        try:
            _native.region_coordinates(region, lng, lat)
            return lng, lat
        except ValueError:
            if n == region.size():
                raise


def region_contains(region, codes):
    """Whether each code is in the region (bool)."""
    _check_region(region)
    codes = _unsigned(codes, "codes")
    out = np.empty(codes.shape, np.bool_)
    _native.region_contains(region, codes, out)
    return out


def region_contains_points(region, lng, lat):
    """Whether the code of each point at the region's level is in the region (bool)."""
    _check_region(region)
    lng, lat = _degrees(lng, "lng"), _degrees(lat, "lat")
    shape, views = _broadcast(lng, lat)
    out = np.empty(shape, np.bool_)
    _native.region_contains_points(region, *views, out)
    return out
