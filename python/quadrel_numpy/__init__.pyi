"""quadrel over NumPy arrays: the eight codec functions elementwise, cells
on the map (boxes, centres, areas, coarser cells, neighbours, codes read from
text, the int64 form of codes for storage), and regions built from and read
into arrays.

Every argument may be an array, a scalar, a list, an array.array, a
memoryview or a pandas Series; the arguments broadcast as in NumPy, and
every element of a result is what the scalar function of quadrel gives for
it, bit for bit, except for coordinates that are not finite. Codes and
levels may be of any integer dtype (a value out of range raises
OverflowError naming the argument, the range and the index of the first
such element; a float array where integers are expected raises TypeError;
an integer column with missing values, such as a pandas UInt64 column with
nulls, raises ValueError naming the first). Longitude comes first; levels
are documented as 1 to 32, and 0 or 33 or more keep all bits.

A coordinate that is not finite names no place: NaN, +-inf, and the
missing values NumPy reads as NaN or that stand for one (None and pandas'
NA in object arrays and nullable columns, masked elements of masked
arrays). The scalar codec's arithmetic would give NaN the code of 0, the
cell at (0, 0). The four functions of coordinates (get_code, dec2code,
region_from_points, region_contains_points) take `nan=`: "raise" (the
default) raises ValueError naming the argument and the index of the
first point with such a coordinate (in C order of the broadcast shape),
before anything is written; "skip" gives 2**64 - 1 in get_code (the value
neighbors gives for no cell), 2**32 - 1 in dec2code, leaves the point out
of region_from_points and answers False in region_contains_points. Finite
values of any size keep the scalar codec's arithmetic (values far off the
map, such as 1e300, may encode to 2**64 - 1 too). Scalars alone give zero-dimensional
arrays. Every elementwise function takes `out=` as NumPy's ufuncs do: an
array (a tuple of arrays for several results) of the result's exact dtype
and shape, written in place and returned. A result that cannot fit in the
memory the process can still get raises MemoryError naming the sizes before
anything is allocated. Needs NumPy (`pip install 'quadrel[numpy]'`).
"""

from typing import Literal, SupportsIndex, TypeAlias

import numpy as np
import numpy.typing as npt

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

_U64: TypeAlias = npt.NDArray[np.uint64]
_U32: TypeAlias = npt.NDArray[np.uint32]
_F64: TypeAlias = npt.NDArray[np.float64]
_Bool: TypeAlias = npt.NDArray[np.bool_]
_Nan: TypeAlias = Literal["raise", "skip"]

def get_code(
    lng: npt.ArrayLike, lat: npt.ArrayLike, precision: npt.ArrayLike, out: _U64 | None = None, *, nan: _Nan = "raise"
) -> _U64:
    """Grid codes of points in decimal degrees (longitude first) at levels:
    quadrel.get_code elementwise, uint64. A point with a coordinate that is
    not finite (NaN, +-inf, None, pandas' NA, a masked element) raises
    ValueError naming the first (nan="raise"), or gets 2**64 - 1, no
    cell's code (nan="skip")."""

def decode_by_mortix(code: npt.ArrayLike, out: tuple[_F64, _F64] | None = None) -> tuple[_F64, _F64]:
    """Grid codes back to degrees: `(longitude, latitude)`, two float64
    arrays (the corner of each cell nearest to zero)."""

def dec2code(dec: npt.ArrayLike, precision: npt.ArrayLike, out: _U32 | None = None, *, nan: _Nan = "raise") -> _U32:
    """Axis codes of coordinates in decimal degrees at levels: quadrel.dec2code
    elementwise, uint32. A coordinate that is not finite raises ValueError
    naming the first (nan="raise"), or gets 2**32 - 1 (nan="skip")."""

def code2dec(x: npt.ArrayLike, out: _F64 | None = None) -> _F64:
    """Axis codes (below 2**32) back to decimal degrees, float64."""

def split_by_bits(a: npt.ArrayLike, out: _U64 | None = None) -> _U64:
    """Each 32-bit value's bits spread onto the even bits of 64, uint64."""

def merge_by_bits(m: npt.ArrayLike, out: _U32 | None = None) -> _U32:
    """The even bits of each 64-bit value gathered, uint32: the longitude
    axis code of a grid code."""

def un_magic_bits(m: npt.ArrayLike, out: tuple[_U32, _U32] | None = None) -> tuple[_U32, _U32]:
    """Both axis codes of grid codes: `(longitude, latitude)`, two uint32
    arrays."""

def to_string(code: npt.ArrayLike, level: npt.ArrayLike, out: npt.NDArray[np.str_] | None = None) -> npt.NDArray[np.str_]:
    """The texts of grid codes at levels, an array of str: "G" and one
    digit per level ("G" alone at level 0 and above 32). With `out=`, an
    array of str of the broadcast shape, wide enough for the longest text."""

def region_from_codes(codes: npt.ArrayLike, level: SupportsIndex, signed: bool = False) -> QuadrelRegion:
    """A new QuadrelRegion of the distinct codes of an array, stored
    unchanged (an array of any shape). With `signed=True` the array holds
    the int64 form of codes (to_signed), as read back from Parquet, a
    database or a GeoPackage."""

def region_from_points(
    lng: npt.ArrayLike, lat: npt.ArrayLike, level: SupportsIndex, *, nan: _Nan = "raise"
) -> QuadrelRegion:
    """A new QuadrelRegion of the grid codes of points (longitude first) at
    a level. A point with a coordinate that is not finite raises ValueError
    naming the first (nan="raise"), or is left out (nan="skip")."""

def region_codes(region: QuadrelRegion) -> npt.NDArray[np.uint64]:
    """The codes of a region in ascending order, uint64."""

def region_coordinates(region: QuadrelRegion) -> tuple[npt.NDArray[np.float64], npt.NDArray[np.float64]]:
    """`(longitude, latitude)` of a region's codes in ascending code order,
    two float64 arrays (each code decoded whole, whatever the level)."""

def region_contains(region: QuadrelRegion, codes: npt.ArrayLike, out: _Bool | None = None) -> _Bool:
    """Whether each code is in the region (exact 64-bit values, no
    hierarchy), bool."""

def region_contains_points(
    region: QuadrelRegion, lng: npt.ArrayLike, lat: npt.ArrayLike, out: _Bool | None = None, *, nan: _Nan = "raise"
) -> _Bool:
    """Whether the code of each point at the region's level is in the
    region, bool: QuadrelRegion.contains_point elementwise. A point with a
    coordinate that is not finite raises ValueError naming the first
    (nan="raise"), or is in no region: False (nan="skip")."""

def cell_bounds(
    codes: npt.ArrayLike, level: npt.ArrayLike, out: tuple[_F64, _F64, _F64, _F64] | None = None
) -> tuple[_F64, _F64, _F64, _F64]:
    """`(min_lng, min_lat, max_lng, max_lat)` of the cells of codes at
    levels: four float64 arrays, equal element by element (bit for bit) to
    quadrel_io.cell_bounds. Every point strictly inside a box encodes to its
    code. ValueError naming the first code (and its index) that has bits
    below its level or that no point encodes to."""

def cell_centers(
    codes: npt.ArrayLike, level: npt.ArrayLike, out: tuple[_F64, _F64] | None = None
) -> tuple[_F64, _F64]:
    """`(lng, lat)` of the middle of each cell's box, `0.5 * (min + max)`
    on each axis: two float64 arrays. ValueError as cell_bounds."""

def cell_area(codes: npt.ArrayLike, level: npt.ArrayLike, out: _F64 | None = None) -> _F64:
    """The area of each cell's box in square metres on the WGS84 ellipsoid,
    float64 (closed form for a longitude/latitude box). The part of a box
    beyond a pole (latitudes past +-90) has no area. ValueError as
    cell_bounds."""

def coarsen(codes: npt.ArrayLike, level: npt.ArrayLike, out: _U64 | None = None) -> _U64:
    """The code of the cell at `level` holding each code, uint64: the bits
    below the level cleared, which is the code that encoding the same point
    at that level gives (the spatial parent; QuadrelCell.parent works on the
    lowest digits instead). Level 0 and levels above 31 keep every bit."""

def neighbors(codes: npt.ArrayLike, level: npt.ArrayLike, k: SupportsIndex = 1, out: _U64 | None = None) -> _U64:
    """The cells within `k` steps around each cell on the map, uint64: an
    array with one dimension more, of `(2k + 1)**2 - 1` codes per cell, the
    rows from north to south and each row from west to east, the cell itself
    left out. Steps follow the cells as they lie: the last cell of a minute
    or second field cut short at 59 is one step, the slivers of minute 60
    are stepped over, cells cross zero (a negative coordinate's cell lies
    west or south of the corner decode_by_mortix gives), and longitude wraps
    at +-180 degrees (at levels 7 and above, whose cells divide 180
    degrees). Past a pole (a cell holding no latitude within +-90) the
    value is 2**64 - 1, which is no cell's code. ValueError as
    cell_bounds."""

def from_string(texts: npt.ArrayLike, out: _U64 | None = None) -> _U64:
    """The codes of texts of the form to_string gives, uint64: a text of n
    digits gives the code of its cell at level n, the bits below it zero;
    "G" alone gives 0. ValueError naming the first text of another form."""

def to_signed(codes: npt.ArrayLike, out: npt.NDArray[np.int64] | None = None) -> npt.NDArray[np.int64]:
    """Codes as int64: the same 64 bits read as two's complement, for
    writers whose integer columns are signed 64-bit only (GeoPackage layers
    through pyogrio); Parquet through pyarrow and DuckDB hold uint64 as it
    is. Bit 63 is the latitude's sign: the codes of cells south of the
    equator (2**63 and up) become negative. from_signed, or
    region_from_codes(..., signed=True), reads them back."""

def from_signed(values: npt.ArrayLike, out: _U64 | None = None) -> _U64:
    """Codes from their int64 form (to_signed's): the same 64 bits read as
    unsigned, uint64. OverflowError for a value outside the int64 range."""
