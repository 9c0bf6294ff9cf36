"""Longitudes and latitudes to 64-bit codes of a global hierarchical grid,
with cells (QuadrelCell) and regions (QuadrelRegion).

One coordinate in decimal degrees becomes a 32-bit axis code: sign bit,
8 bits of whole degrees, 6 of minutes, 6 of seconds and 11 bits of
1/2048 second. A longitude/latitude pair becomes a 64-bit grid code by
interleaving its two axis codes, longitude on the even bits and latitude on
the odd bits. Longitude always comes first, in arguments and in results.

A level n (1 to 32) keeps the top n bits of each axis code: level 9 is a
cell of one degree, 15 of one minute, 21 of one second, 32 of 1/2048
second. Levels are never refused: level 0 and every level of 33 or more keep
all 32 bits, like level 32. Coordinates are not checked either: NaN encodes
to 0, and 256 degrees or more wrap into the sign bit.
"""

from collections.abc import Iterator, Sequence, Set as AbstractSet
from typing import Any, Protocol, SupportsFloat, SupportsIndex, TypeAlias, final, overload

import spatial_analysis as spatial_analysis

__all__ = [
    "get_code",
    "decode_by_mortix",
    "dec2code",
    "code2dec",
    "split_by_bits",
    "to_string",
    "un_magic_bits",
    "merge_by_bits",
    "QuadrelCell",
    "QuadrelRegion",
    "spatial_analysis",
]

# Decimal degrees: anything with a float conversion (float, int, NumPy
# scalars, Decimal, Fraction) or an integer index. Text is refused.
_Degrees: TypeAlias = SupportsFloat | SupportsIndex

class _CodeSequence(Protocol):
    """What `QuadrelRegion.from_codes` reads codes from besides a Sequence:
    an object indexed by position whose items are integers, such as a
    one-dimensional NumPy integer array, an array.array of integers or a
    memoryview. Sets, dicts, iterators and str are refused at runtime;
    asking for slicing is what keeps dicts out here."""

    @overload
    def __getitem__(self, index: int, /) -> Any: ...
    @overload
    def __getitem__(self, index: slice, /) -> Any: ...
    def __iter__(self) -> Iterator[SupportsIndex]: ...

# The value written to QuadrelRegion.codes: at runtime a set or a frozenset
# (or a subclass); a list, and any other set-like view, is refused. Typed
# as the read-only set protocol so that a set of NumPy integers passes
# (a set is invariant in its items), at the price of letting dict views
# through.
_CodeSet: TypeAlias = AbstractSet[SupportsIndex]

def get_code(lng: _Degrees, lat: _Degrees, precision: SupportsIndex) -> int:
    """The grid code of a point at a level.

    `lng` and `lat` are decimal degrees, longitude first; `precision` is
    the level, 1 to 32 (0 and 33 or more keep all bits, as 32 does). The
    result is a 64-bit int whose bits below the level are zero. Ints for
    degrees and NumPy scalars are accepted; every bit of the result is
    exact and the same on every machine.

    >>> get_code(76.233, 27.688, 32)
    339638376531246140
    """

def decode_by_mortix(code: SupportsIndex) -> tuple[float, float]:
    """A grid code back to `(longitude, latitude)` in decimal degrees.

    The whole code is decoded whatever its level: a code whose low bits
    are zero gives the corner of its cell nearest to zero on each axis
    (the south-west corner in the north-eastern quadrant).

    >>> decode_by_mortix(339638376531246140)
    (76.23299994574653, 27.68799994574653)
    """

def dec2code(dec: _Degrees, precision: SupportsIndex) -> int:
    """The 32-bit axis code of one coordinate in decimal degrees at a level.

    Layout, from the top bit: sign (1 below zero), 8 bits of whole
    degrees, 6 of minutes, 6 of seconds, 11 of 1/2048 second. The level
    keeps that many top bits (0 and 33 or more keep all 32). Minutes are
    rounded to six decimals and seconds to four before they are split, so
    a minute value can read 60; 256 degrees or more overflow into the sign
    bit.

    >>> dec2code(76.233, 32), dec2code(76.233, 9)
    (639358566, 637534208)
    """

def code2dec(x: SupportsIndex) -> float:
    """A 32-bit axis code back to decimal degrees.

    `x` must be below 2**32 (OverflowError otherwise). A code cut to a
    level decodes to the end of its cell nearest to zero.

    >>> code2dec(639358566)
    76.23299994574653
    """

def split_by_bits(a: SupportsIndex) -> int:
    """Bit i of a 32-bit value moved to bit 2*i of a 64-bit value (the odd
    bits are zero): how an axis code takes its place in a grid code.

    `a` must be below 2**32 (OverflowError otherwise). The latitude half of
    a grid code is `split_by_bits(lat_code) << 1`.
    """

def to_string(code: SupportsIndex, level: SupportsIndex) -> str:
    """The text of a grid code at a level: "G", then one digit 0 to 3 per
    level, most significant first.

    Each digit is (longitude bit) + 2 * (latitude bit) of one axis bit
    position. "-" follows the digits of the degrees and of the minutes, "."
    those of the seconds, each only when at least two more digits follow.
    Bits below the level are ignored. Level 0 and levels above 32 give
    "G" alone.

    >>> to_string(339638376531246140, 21)
    'G001023122-203103-131010'
    """

def un_magic_bits(m: SupportsIndex) -> tuple[int, int]:
    """The two 32-bit axis codes of a grid code: `(longitude, latitude)`.

    >>> un_magic_bits(339638376531246140)
    (639358566, 231900774)
    """

def merge_by_bits(m: SupportsIndex) -> int:
    """The even bits of a 64-bit value gathered into 32 bits (the odd bits
    are ignored): the longitude axis code of a grid code. The latitude
    axis code is `merge_by_bits(m >> 1)`.
    """

@final
class QuadrelCell:
    """One grid cell: a 64-bit grid code and the level at which it is read.

    `QuadrelCell(code, level)` stores both unchanged, without checking one
    against the other; `QuadrelCell.from_coords(lng, lat, level)` encodes
    a point. The hierarchy methods (parent, children, is_ancestor_of,
    is_descendant_of, is_adjacent_to) are integer arithmetic on the
    lowest 2-bit digits of the code, not geography: see each method.

    Cells cannot be subclassed, have no ==, hash or repr of their own (two
    cells with equal code and level are distinct objects and compare
    unequal), and report `builtins` as their module.
    """

    def __new__(cls, code: SupportsIndex, level: SupportsIndex) -> QuadrelCell:
        """A cell of any 64-bit code and any level, both stored unchanged."""

    @property
    def code(self) -> int:
        """The grid code, 0 to 2**64 - 1. Writable; writing never changes
        the level."""

    @code.setter
    def code(self, value: SupportsIndex) -> None: ...
    @property
    def level(self) -> int:
        """The level, 0 to 2**64 - 1 (documented range 1 to 32). Writable;
        writing never changes the code."""

    @level.setter
    def level(self, value: SupportsIndex) -> None: ...
    @staticmethod
    def from_coords(lng: _Degrees, lat: _Degrees, level: SupportsIndex) -> QuadrelCell:
        """The cell of a point: code `get_code(lng, lat, level)`, longitude
        first, and the level exactly as given (0 or 40 is kept as 0 or 40,
        although the code then keeps all bits, as at 32).
        """

    def to_string_py(self) -> str:
        """The text of the cell: `to_string(self.code, self.level)`."""

    def parent(self) -> QuadrelCell | None:
        """A new cell one level up whose code has its two lowest bits
        cleared in place (not shifted), or None at levels 0 and 1.

        A cell made by from_coords below level 32 already has those bits
        clear, so its parent keeps the same code. The parent is not the
        cell that is_ancestor_of recognises one level up (that one is the
        code shifted right by two bits).
        """

    def children(self) -> list[QuadrelCell]:
        """The four cells one level down: codes `(code << 2) + d` for d in
        0 to 3 (the two top bits are dropped), in that order; an empty
        list at level 32 and above.

        The shift appends a digit at the bottom of the code, so for a cell
        made by from_coords the children's codes decode to other places
        (even to latitudes beyond 90 degrees): the hierarchy reads the
        code's lowest digits, not its position on the globe.
        """

    def is_ancestor_of(self, other: QuadrelCell) -> bool:
        """Whether `other` is a finer cell whose code, shifted right by
        two bits per level of difference, equals this code.

        Never true for a cell and itself, nor when `other` is not finer. A
        difference of 32 levels wraps to a shift of 0.
        """

    def is_descendant_of(self, other: QuadrelCell) -> bool:
        """`other.is_ancestor_of(self)`: this cell is finer and its code,
        shifted right by two bits per level of difference, equals `other`'s.
        """

    def is_adjacent_to(self, other: QuadrelCell) -> bool:
        """Whether both cells have the same level and codes 1, 2, 4 or 8
        apart (no other distance counts, and a cell is not adjacent to
        itself). A rule on code values, not a test of shared edges.
        """

@final
class QuadrelRegion:
    """An ordered set of distinct 64-bit grid codes with one level.

    `QuadrelRegion(level)` is empty; build regions from codes, a rectangle
    or the bounding box of points with the from_ static methods, grow them
    with add_code and add_point, combine them with the set operations.

    Nothing ties the codes to the level: codes given by the caller are
    stored unchanged, codes of points are encoded at the level in force at
    that moment, and writing `level` does not touch the codes. Membership
    and set algebra compare whole code values; no cell hierarchy enters
    them. Exports run in ascending code order.

    Regions cannot be subclassed, have no len(), `in`, iteration, == or
    hash of their own (use size(), contains(), codes), and report
    `builtins` as their module.
    """

    def __new__(cls, level: SupportsIndex) -> QuadrelRegion:
        """An empty region at a level (any value, stored unchanged)."""

    @property
    def codes(self) -> set[int]:
        """The codes, as a new set on every read (changing it changes
        nothing). Write a set or frozenset of integers to replace all the
        codes (a list is refused with TypeError); the level is untouched.
        """

    @codes.setter
    def codes(self, value: _CodeSet) -> None: ...
    @property
    def level(self) -> int:
        """The level, 0 to 2**64 - 1 (documented range 1 to 32). It sets
        the level of points added or tested afterwards and the length of
        the texts of to_strings, and must be equal on both sides of a set
        operation. Writing it leaves the codes as they are.
        """

    @level.setter
    def level(self, value: SupportsIndex) -> None: ...
    @staticmethod
    def from_codes(codes: Sequence[SupportsIndex] | _CodeSequence, level: SupportsIndex) -> QuadrelRegion:
        """A region of the distinct codes of a sequence, stored unchanged.

        `codes` is any sequence of integers except str: a list, tuple,
        range, bytes, a one-dimensional NumPy integer array (read at once
        through its buffer), array.array or memoryview; NumPy integer
        scalars as items too. Sets, dicts and iterators are refused with
        TypeError, negative codes with OverflowError.
        """

    @staticmethod
    def from_rectangle(
        min_lng: _Degrees, min_lat: _Degrees, max_lng: _Degrees, max_lat: _Degrees, level: SupportsIndex
    ) -> QuadrelRegion:
        """The codes of points sampled over a rectangle, in decimal degrees.

        Samples start at the minimum corner and advance by one cell edge of
        the level on both axes (1 degree at level 9, 1 minute at 15, 1
        second at 21; 512 degrees at level 0 and 0.001 degree at 33 and
        above), by repeated addition. This samples points; it does not
        cover every cell the rectangle touches: (0.5, 0.5, 1.2, 1.2) at
        level 9 gives one code. The maximum edge is sampled only if the
        accumulated sum does not pass it: 0 to 1 degree at level 15 gives
        60 samples, not 61, because sixty additions of 1/60 exceed 1.0.

        Inverted or NaN bounds give an empty region; an infinite bound, or
        one so large that adding the step leaves it unchanged, raises
        ValueError; a result that cannot fit in memory raises MemoryError
        before any code is made. Ctrl-C interrupts a long walk.
        """

    @staticmethod
    def from_polygon(points: Sequence[tuple[_Degrees, _Degrees]], level: SupportsIndex) -> QuadrelRegion:
        """`from_rectangle` over the bounding box of the points.

        Only the bounding box counts: not the shape, order or number of
        the points. Each point is a tuple `(lng, lat)` (a list is refused
        with TypeError; a tuple of another length raises ValueError). NaN
        coordinates are ignored; no points give an empty region.
        """

    def add_code(self, code: SupportsIndex) -> None:
        """Add one code, unchanged (no masking to the level)."""

    def add_point(self, lng: _Degrees, lat: _Degrees) -> None:
        """Add the code of a point at the region's current level:
        `get_code(lng, lat, self.level)`."""

    def contains(self, code: SupportsIndex) -> bool:
        """Whether exactly this 64-bit code is in the region. No hierarchy:
        a coarse code does not contain finer ones."""

    def contains_point(self, lng: _Degrees, lat: _Degrees) -> bool:
        """`contains(get_code(lng, lat, self.level))`: whether the region
        holds the code this point has at the current level. Not a
        geometric test: a point inside a cell stored at another level is
        not found."""

    def size(self) -> int:
        """The number of codes (constant time)."""

    def is_empty(self) -> bool:
        """Whether the region has no code."""

    def to_strings(self) -> list[str]:
        """The text of every code at the region's level, in ascending code
        order: `to_string(code, self.level)`. At level 0 or above 32 every
        text is "G"."""

    def to_coordinates(self) -> list[tuple[float, float]]:
        """`(longitude, latitude)` of every code, in ascending code order:
        `decode_by_mortix(code)`, each code decoded whole whatever the
        level (the corner of its cell nearest to zero)."""

    def intersection(self, other: QuadrelRegion) -> QuadrelRegion:
        """A new region of the codes in both regions.

        Raises quadrel_errors.AbortException (a BaseException, not an
        Exception) when the two levels differ, even for empty regions.
        """

    def union(self, other: QuadrelRegion) -> QuadrelRegion:
        """A new region of the codes in either region.

        Raises quadrel_errors.AbortException (a BaseException, not an
        Exception) when the two levels differ, even for empty regions.
        """

    def difference(self, other: QuadrelRegion) -> QuadrelRegion:
        """A new region of the codes of this region that are not in `other`.

        Raises quadrel_errors.AbortException (a BaseException, not an
        Exception) when the two levels differ, even for empty regions.
        """

    def symmetric_difference(self, other: QuadrelRegion) -> QuadrelRegion:
        """A new region of the codes in exactly one of the two regions.

        Raises quadrel_errors.AbortException (a BaseException, not an
        Exception) when the two levels differ, even for empty regions.
        """

    def complement(self, universe: QuadrelRegion) -> QuadrelRegion:
        """A new region of the codes of `universe` that are not in this
        region: `universe.difference(self)`. Codes of this region outside
        `universe` are ignored.

        Raises quadrel_errors.AbortException (a BaseException, not an
        Exception) when the two levels differ, even for empty regions.
        """

    def is_subset(self, other: QuadrelRegion) -> bool:
        """Whether every code of this region is in `other` (True when this
        region is empty). False when the levels differ."""

    def is_superset(self, other: QuadrelRegion) -> bool:
        """Whether every code of `other` is in this region (True when
        `other` is empty). False when the levels differ."""

    def intersects(self, other: QuadrelRegion) -> bool:
        """Whether the regions share at least one code. False when the
        levels differ."""

    def is_disjoint(self, other: QuadrelRegion) -> bool:
        """Whether the regions share no code. True when the levels differ."""
