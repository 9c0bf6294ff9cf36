"""A user's script, as typed code that uses quadrel would be written.

test_installed_stubs.py checks it with `mypy --strict` in a fresh virtual
environment where only the wheel (and NumPy and mypy) are installed, then
runs it there. `assert_type` pins the result types the stubs promise; the
asserts check that the script means at runtime what it says to the type
checker.
"""

import array
import pickle
from typing import assert_type

import numpy as np
import numpy.typing as npt

import quadrel
import quadrel_errors
import quadrel_io
import quadrel_numpy as qn
import spatial_analysis
from quadrel import QuadrelCell, QuadrelRegion


def codec() -> None:
    code = quadrel.get_code(76.233, 27.688, 32)
    assert_type(code, int)
    lng, lat = quadrel.decode_by_mortix(code)
    assert_type(lng, float)
    assert quadrel.get_code(lng, lat, 21) == quadrel.get_code(76.233, 27.688, 21)
    lng_code, lat_code = quadrel.un_magic_bits(code)
    assert_type(lat_code, int)
    assert quadrel.merge_by_bits(code) == lng_code == quadrel.dec2code(76.233, 32)
    assert quadrel.split_by_bits(lng_code) | quadrel.split_by_bits(lat_code) << 1 == code
    assert_type(quadrel.code2dec(lng_code), float)
    text: str = quadrel.to_string(code, 21)
    assert text.startswith("G") and quadrel.to_string(code, 0) == "G"
    # NumPy scalars and ints where the runtime takes them.
    assert quadrel.get_code(np.float64(76.233), np.float32(27.5), np.uint8(9)) == quadrel.get_code(76.233, 27.5, 9)
    assert quadrel.get_code(76, 27, np.int64(9)) == quadrel.get_code(76.0, 27.0, 9)


def cells() -> None:
    cell = QuadrelCell.from_coords(116.3975, 39.9087, 15)
    assert_type(cell.code, int)
    assert cell.to_string_py() == quadrel.to_string(cell.code, cell.level)
    parent = cell.parent()
    assert_type(parent, QuadrelCell | None)
    if parent is not None:
        assert parent.level == 14
    children = cell.children()
    assert_type(children, list[QuadrelCell])
    assert all(child.is_descendant_of(cell) and cell.is_ancestor_of(child) for child in children)
    assert children[0].is_adjacent_to(children[1])
    cell.level = np.uint8(16)
    cell.code = 5
    assert (cell.code, cell.level) == (5, 16)


def regions() -> None:
    box = QuadrelRegion.from_rectangle(116.0, 39.0, 117.0, 40.0, 9)
    assert_type(box, QuadrelRegion)
    hull = QuadrelRegion.from_polygon([(116.2, 39.8), (116.5, 39.9), (116.3, 40.1)], 9)
    assert hull.is_subset(box) and box.is_superset(hull)
    assert_type(box.to_coordinates(), list[tuple[float, float]])
    assert_type(box.to_strings(), list[str])

    # Codes from NumPy arrays, their items, array.array and memoryviews.
    codes: npt.NDArray[np.uint64] = qn.region_codes(box)
    assert QuadrelRegion.from_codes(codes, 9).codes == box.codes
    assert QuadrelRegion.from_codes(codes.astype(np.int64), 9).codes == box.codes
    assert QuadrelRegion.from_codes([codes[0], np.int64(1)], 9).contains(int(codes[0]))
    assert QuadrelRegion.from_codes(array.array("Q", [1, 2]), 9).size() == 2
    assert QuadrelRegion.from_codes(memoryview(b"\x01\x02"), 9).size() == 2

    region = QuadrelRegion(9)
    region.add_point(116.5, 39.5)
    region.add_code(int(codes[1]))
    assert region.contains_point(116.5, 39.5) and not region.is_empty()
    region.codes = {np.uint64(c) for c in codes[:2]}
    region.codes = frozenset({1, 2})
    assert_type(region.codes, set[int])

    both: QuadrelRegion = box.intersection(hull).union(hull).difference(region)
    assert both.symmetric_difference(hull).is_empty()
    assert region.complement(box).intersects(box) and region.is_disjoint(hull)


def refuse_levels(a: QuadrelRegion, b: QuadrelRegion) -> str | None:
    """The message of the abort exception when a and b cannot be combined."""
    try:
        a.union(b)
    except quadrel_errors.AbortException as error:
        assert_type(error, quadrel_errors.AbortException)
        again = pickle.loads(pickle.dumps(error))
        assert type(again) is quadrel_errors.RemoteAbortException and again.args == error.args
        assert isinstance(again, quadrel_errors.AbortException) and isinstance(again, Exception)
        message = error.args[0]
        assert isinstance(message, str)
        try:
            quadrel_errors.catchable(a.union)(b)
        except Exception as converted:
            assert isinstance(converted, quadrel_errors.AbortException) and converted.args == error.args
        union = quadrel_errors.catchable(a.union)
        assert_type(union(a), QuadrelRegion)
        return message
    return None


def measures() -> None:
    a = QuadrelRegion.from_codes([1, 2, 3], 10)
    b = QuadrelRegion.from_codes([2, 3, 4], 10)
    similarity: float = spatial_analysis.jaccard_similarity(a, b)
    assert similarity == quadrel.spatial_analysis.jaccard_similarity(b, a)
    assert 0.0 <= spatial_analysis.overlap_ratio(a, b) <= 1.0
    assert_type(spatial_analysis.compactness(a), float)
    assert refuse_levels(a, b) is None
    assert refuse_levels(a, QuadrelRegion(11)) == "Cannot compute union of regions with different levels"


def arrays() -> None:
    lng = np.array([116.3975, 121.4737])
    lat = np.array([39.9087, 31.2304])
    codes = qn.get_code(lng, lat, 15)
    assert_type(codes, npt.NDArray[np.uint64])
    back_lng, back_lat = qn.decode_by_mortix(codes)
    assert_type(back_lat, npt.NDArray[np.float64])
    assert qn.to_string(codes, 15).tolist() == [quadrel.to_string(int(c), 15) for c in codes]
    region = qn.region_from_points(lng, lat, 15)
    assert qn.region_contains(region, codes).all() and qn.region_contains_points(region, back_lng, back_lat).all()
    assert_type(qn.un_magic_bits(codes), tuple[npt.NDArray[np.uint32], npt.NDArray[np.uint32]])


def exchange() -> None:
    region = QuadrelRegion.from_rectangle(116.0, 39.0, 117.0, 40.0, 12)
    data: bytes = quadrel_io.to_bytes(region)
    assert quadrel_io.from_bytes(memoryview(data)).codes == region.codes
    min_lng, min_lat, max_lng, max_lat = quadrel_io.cell_bounds(quadrel.get_code(116.0, 39.0, 9), 9)
    assert min_lng <= 116.0 < max_lng and min_lat <= 39.0 < max_lat
    geojson = quadrel_io.to_geojson(QuadrelCell(quadrel.get_code(116.0, 39.0, 9), 9), merge=True)
    assert geojson["type"] == "FeatureCollection"


if __name__ == "__main__":
    codec()
    cells()
    regions()
    measures()
    arrays()
    exchange()
    print("typed user script: ok")
