"""quadrel over NumPy arrays: the eight codec functions elementwise, and
regions built from and read into arrays.

Every argument may be an array, a scalar, a list, an array.array, a
memoryview or a pandas Series; the arguments broadcast as in NumPy, and
every element of a result is what the scalar function of quadrel gives for
it, bit for bit. Codes and levels may be of any integer dtype (negative
values raise OverflowError; a float array where integers are expected
raises TypeError). Longitude comes first; levels are documented as 1 to
32, and 0 or 33 or more keep all bits. Scalars alone give zero-dimensional
arrays. Needs NumPy (`pip install 'quadrel[numpy]'`).
"""

from typing import SupportsIndex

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
]

def get_code(lng: npt.ArrayLike, lat: npt.ArrayLike, precision: npt.ArrayLike) -> npt.NDArray[np.uint64]:
    """Grid codes of points in decimal degrees (longitude first) at levels:
    quadrel.get_code elementwise, uint64."""

def decode_by_mortix(code: npt.ArrayLike) -> tuple[npt.NDArray[np.float64], npt.NDArray[np.float64]]:
    """Grid codes back to degrees: `(longitude, latitude)`, two float64
    arrays (the corner of each cell nearest to zero)."""

def dec2code(dec: npt.ArrayLike, precision: npt.ArrayLike) -> npt.NDArray[np.uint32]:
    """Axis codes of coordinates in decimal degrees at levels: quadrel.dec2code
    elementwise, uint32."""

def code2dec(x: npt.ArrayLike) -> npt.NDArray[np.float64]:
    """Axis codes (below 2**32) back to decimal degrees, float64."""

def split_by_bits(a: npt.ArrayLike) -> npt.NDArray[np.uint64]:
    """Each 32-bit value's bits spread onto the even bits of 64, uint64."""

def merge_by_bits(m: npt.ArrayLike) -> npt.NDArray[np.uint32]:
    """The even bits of each 64-bit value gathered, uint32: the longitude
    axis code of a grid code."""

def un_magic_bits(m: npt.ArrayLike) -> tuple[npt.NDArray[np.uint32], npt.NDArray[np.uint32]]:
    """Both axis codes of grid codes: `(longitude, latitude)`, two uint32
    arrays."""

def to_string(code: npt.ArrayLike, level: npt.ArrayLike) -> npt.NDArray[np.str_]:
    """The texts of grid codes at levels, an array of str: "G" and one
    digit per level ("G" alone at level 0 and above 32)."""

def region_from_codes(codes: npt.ArrayLike, level: SupportsIndex) -> QuadrelRegion:
    """A new QuadrelRegion of the distinct codes of an array, stored
    unchanged (an array of any shape)."""

def region_from_points(lng: npt.ArrayLike, lat: npt.ArrayLike, level: SupportsIndex) -> QuadrelRegion:
    """A new QuadrelRegion of the grid codes of points (longitude first) at
    a level."""

def region_codes(region: QuadrelRegion) -> npt.NDArray[np.uint64]:
    """The codes of a region in ascending order, uint64."""

def region_coordinates(region: QuadrelRegion) -> tuple[npt.NDArray[np.float64], npt.NDArray[np.float64]]:
    """`(longitude, latitude)` of a region's codes in ascending code order,
    two float64 arrays (each code decoded whole, whatever the level)."""

def region_contains(region: QuadrelRegion, codes: npt.ArrayLike) -> npt.NDArray[np.bool_]:
    """Whether each code is in the region (exact 64-bit values, no
    hierarchy), bool."""

def region_contains_points(region: QuadrelRegion, lng: npt.ArrayLike, lat: npt.ArrayLike) -> npt.NDArray[np.bool_]:
    """Whether the code of each point at the region's level is in the
    region, bool: QuadrelRegion.contains_point elementwise."""
