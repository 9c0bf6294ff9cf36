"""Tests of the spatial_analysis module: Jaccard similarity, overlap ratio and
compactness of regions, and how the module is reached both as a module of
its own and as quadrel.spatial_analysis. Its surface (signatures,
documentation texts, argument errors) is checked with every other callable's
in test_call_frame.py.
"""

import struct
import zlib

import pytest
from hypothesis import given
from hypothesis import strategies as st

import spatial_analysis
from quadrel import QuadrelRegion
from quadrel_io import from_bytes
from support import U64_MAX, examples, region, run_python

MEASURES = ["jaccard_similarity", "overlap_ratio", "compactness"]


# --------------------------------------------------------------------------
# Model
# --------------------------------------------------------------------------

def model_jaccard(level1, codes1, level2, codes2):
    if level1 != level2:
        return 0.0
    union = codes1 | codes2
    if not union:
        return 1.0
    return float(len(codes1 & codes2)) / float(len(union))


def model_overlap(level1, codes1, level2, codes2):
    if level1 != level2 or not codes1:
        return 0.0
    return float(len(codes1 & codes2)) / float(len(codes1))


def model_compactness(codes):
    """Share of unordered pairs closer than 5, by the plain pair definition."""
    v = sorted(codes)
    n = len(v)
    if n < 2:
        return 1.0
    close = sum(1 for i in range(n) for j in range(i + 1, n) if v[j] - v[i] < 5)
    return float(close) / float(n * (n - 1) // 2)


# --------------------------------------------------------------------------
# Worked examples
# --------------------------------------------------------------------------

@pytest.mark.parametrize(
    "measure, first, second, expected",
    [
        pytest.param("jaccard_similarity", (10, {1, 2, 3}), (10, {2, 3, 4}), 0.5, id="jaccard-2-of-4"),
        pytest.param("overlap_ratio", (10, {1, 2, 3}), (10, {2, 3, 4}), 0.6666666666666666, id="overlap-2-of-3"),
        pytest.param("jaccard_similarity", (10, {1}), (10, {1, 2, 3, 4}), 0.25, id="jaccard-1-of-4"),
        pytest.param("overlap_ratio", (10, {1}), (10, {1, 2, 3, 4}), 1.0, id="overlap-small-first"),
        pytest.param("overlap_ratio", (10, {1, 2, 3, 4}), (10, {1}), 0.25, id="overlap-large-first"),
        pytest.param("jaccard_similarity", (10, set()), (10, set()), 1.0, id="jaccard-both-empty"),
        pytest.param("overlap_ratio", (10, set()), (10, {1, 2}), 0.0, id="overlap-empty-first"),
        pytest.param("overlap_ratio", (10, set()), (10, set()), 0.0, id="overlap-both-empty"),
        pytest.param("jaccard_similarity", (10, {5}), (11, {5}), 0.0, id="jaccard-levels-differ"),
        pytest.param("overlap_ratio", (10, {5}), (11, {5}), 0.0, id="overlap-levels-differ"),
        pytest.param("jaccard_similarity", (10, set()), (11, set()), 0.0, id="jaccard-empty-levels-differ"),
        pytest.param("jaccard_similarity", (10, {1}), (10, {2}), 0.0, id="jaccard-disjoint"),
        pytest.param("jaccard_similarity", (0, {0, U64_MAX}), (0, {U64_MAX}), 0.5, id="jaccard-range-ends"),
        pytest.param("overlap_ratio", (U64_MAX, {7, 8}), (U64_MAX, {8}), 0.5, id="overlap-level-max"),
    ],
)
def test_comparison_examples(measure, first, second, expected):
    a, b = region(*first), region(*second)
    result = getattr(spatial_analysis, measure)(a, b)
    assert type(result) is float
    assert result == expected
    assert (a.level, a.codes) == (first[0], first[1])
    assert (b.level, b.codes) == (second[0], second[1])


@pytest.mark.parametrize("measure", ["jaccard_similarity", "overlap_ratio"])
def test_region_with_itself(measure):
    r = region(10, [1, 2, 9])
    assert getattr(spatial_analysis, measure)(r, r) == 1.0
    assert getattr(spatial_analysis, measure)(region1=r, region2=r) == 1.0


@pytest.mark.parametrize(
    "codes, expected",
    [
        pytest.param(set(), 1.0, id="empty"),
        pytest.param({7}, 1.0, id="single"),
        pytest.param({0, 4}, 1.0, id="distance-4-counts"),
        pytest.param({0, 5}, 0.0, id="distance-5-does-not"),
        pytest.param({10, 11, 12, 13}, 1.0, id="all-6-pairs-close"),
        pytest.param({1, 2, 100}, 0.3333333333333333, id="1-of-3"),
        pytest.param({0, 1, 2, 3, 4, 5}, 0.9333333333333333, id="14-of-15"),
        pytest.param({0, 16, 32}, 0.0, id="multiples-of-16"),
        pytest.param({0, U64_MAX}, 0.0, id="no-wrap-around"),
        pytest.param({U64_MAX - 4, U64_MAX}, 1.0, id="top-of-range"),
    ],
)
@pytest.mark.parametrize("level", [10, 0, 33, U64_MAX])
def test_compactness_examples(codes, expected, level):
    r = region(level, codes)
    result = spatial_analysis.compactness(r)
    assert type(result) is float
    assert result == expected
    assert model_compactness(codes) == expected
    assert spatial_analysis.compactness(region=r) == expected


@pytest.mark.parametrize("level, step", [(3, 64.0), (9, 1.0), (12, 8 / 60), (16, 32 / 3600), (30, 2**-9 / 3600)])
def test_compactness_of_coordinate_codes_is_zero(level, step):
    # Codes from coordinates at levels 1..30 are multiples of 16.
    r = QuadrelRegion.from_rectangle(-1.5 * step, -1.5 * step, 1.5 * step, 1.5 * step, level)
    assert r.size() >= 2
    assert all(c % 16 == 0 for c in r.codes)
    assert spatial_analysis.compactness(r) == 0.0


# --------------------------------------------------------------------------
# Regions of billions of codes and codes at the top of the range
# --------------------------------------------------------------------------

# A code is a hole (no encoding makes it, no stretch holds it) when one of
# four 4-bit fields is all ones; every field lies at bit 26 or above, so a
# block of 2^26 codes aligned on 2^26 is holes throughout or free of them.
HOLE_FIELDS = [sum(1 << (low + 2 * i) for i in range(4)) for low in (38, 39, 26, 27)]
BLOCK = 1 << 26


def varint(v):
    out = bytearray()
    while v >= 0x80:
        out.append(v & 0x7F | 0x80)
        v >>= 7
    out.append(v)
    return bytes(out)


def record(pieces, count, level=32):
    """A record of the byte form (docs/format.md) holding `pieces`, each
    (kind byte, first code, last code, bytes after the gap)."""
    body, last = bytearray(), None
    for kind, first, hi, rest in pieces:
        body += bytes([kind]) + varint(first if last is None else first - last - 1) + rest
        last = hi
    head = struct.pack("<4sBBH4Q", b"QRGN", 2, 0, 0, level, count, len(pieces), len(body))
    data = head + bytes(body)
    return data + struct.pack("<I", zlib.crc32(data))


def member_stretches(lo, hi):
    """The stretches of consecutive non-hole codes in [lo, hi], from the
    2^26-code blocks that are free of holes."""
    out = []
    for b in range(lo // BLOCK, hi // BLOCK + 1):
        if any(b * BLOCK & m == m for m in HOLE_FIELDS):
            continue
        first, last = max(lo, b * BLOCK), min(hi, b * BLOCK + BLOCK - 1)
        if out and out[-1][1] + 1 == first:
            out[-1][1] = last
        else:
            out.append([first, last])
    return out


def exact_compactness_of_stretches(stretches):
    """C / P for the codes of disjoint ascending stretches (each of at least
    four codes), with the integers exact and each rounded to the nearest
    double once, as Python's int-to-float conversion does."""
    n = sum(last - first + 1 for first, last in stretches)
    close = sum(max(0, last - first + 1 - d) for first, last in stretches for d in range(1, 5))
    for (_, end), (start, _) in zip(stretches, stretches[1:]):
        close += sum(1 for x in range(end - 3, end + 1) for y in range(start, start + 4) if y - x < 5)
    return float(close) / float(n * (n - 1) // 2)


@pytest.mark.parametrize(
    "lo, hi",
    [
        pytest.param(0, 2**40, id="every-member-up-to-2^40"),
        pytest.param(0, 6_900_000_000, id="pairs-just-past-2^64"),
        pytest.param(0, 6_000_000_000, id="pairs-just-below-2^64"),
        pytest.param(3 << 44, (3 << 44) + 2**37 + 12345, id="far-from-zero"),
    ],
)
def test_compactness_of_billions_of_codes_is_exact(lo, hi):
    # One full stretch of lattice 0 from lo to hi (both members): n(n - 1)/2
    # passes 2^64 from about 6.07e9 codes, and the ratio must still be the
    # exact counts, each rounded once.
    stretches = member_stretches(lo, hi)
    assert stretches[0][0] == lo and stretches[-1][1] == hi
    n = sum(last - first + 1 for first, last in stretches)
    r = from_bytes(record([(4, lo, hi, b"\x00" + varint(hi - lo))], n))
    assert r.size() == n
    expected = exact_compactness_of_stretches(stretches)
    assert spatial_analysis.compactness(r) == expected
    assert expected <= 8 / n  # at most four close codes before each code


def test_compactness_of_a_level_32_square_of_billions_of_codes_keeps_its_bound():
    # 6.6e9 codes, built in a few steps: at most four close codes before
    # each code, so C <= 4(n - 1) and the share is at most 8 / n.
    r = QuadrelRegion.from_rectangle(0.2, 0.2, 0.211, 0.211, 32)
    n = r.size()
    assert n > 6.07e9
    assert 0.9 * 8 / n < spatial_analysis.compactness(r) <= 8 / n


def linear_compactness(codes):
    """The model's count, in one pass: only the four codes before a code can
    be closer to it than 5."""
    v = sorted(codes)
    n = len(v)
    close = sum(1 for i in range(n) for j in range(max(0, i - 4), i) if v[i] - v[j] < 5)
    return float(close) / float(n * (n - 1) // 2)


# 654 codes two apart ending two below the largest code, and the largest:
# the last code lies within 4 of the two before it.
TOP_CLUSTER = [U64_MAX - 2 - 2 * i for i in range(654)][::-1]


def top_codes_at_once():
    return QuadrelRegion.from_codes(TOP_CLUSTER + [U64_MAX], 32)


def top_codes_by_union():
    return QuadrelRegion.from_codes(TOP_CLUSTER, 32).union(QuadrelRegion.from_codes([U64_MAX], 32))


def top_codes_in_two_pieces():
    # An array piece of the top chunk ending at 2^64 - 3, then a sparse
    # piece of the largest code: a layout the reader keeps as it is.
    first = TOP_CLUSTER[0]
    array = (1, first, TOP_CLUSTER[-1], b"\x00" + varint(len(TOP_CLUSTER) - 1) + b"\x01" * (len(TOP_CLUSTER) - 1))
    sparse = (0, U64_MAX, U64_MAX, b"\x00")
    return from_bytes(record([array, sparse], len(TOP_CLUSTER) + 1))


@pytest.mark.parametrize("build", [top_codes_at_once, top_codes_by_union, top_codes_in_two_pieces])
def test_compactness_near_the_largest_code_does_not_depend_on_the_layout(build):
    r = build()
    assert r.codes == set(TOP_CLUSTER) | {U64_MAX}
    assert spatial_analysis.compactness(r) == linear_compactness(r.codes) == model_compactness(r.codes)


@pytest.mark.parametrize("level", [10, 11, 0, U64_MAX])
def test_same_results_at_other_levels(level):
    a, b = region(level, [1, 2, 3]), region(level, [2, 3, 4])
    assert spatial_analysis.jaccard_similarity(a, b) == 0.5
    assert spatial_analysis.overlap_ratio(a, b) == 0.6666666666666666


# --------------------------------------------------------------------------
# One module, two ways in
# --------------------------------------------------------------------------

@pytest.mark.parametrize(
    "source",
    [
        pytest.param(
            """
            import spatial_analysis
            import quadrel
            print(quadrel.spatial_analysis is spatial_analysis, spatial_analysis.__all__ == {all!r})
            """,
            id="submodule-first",
        ),
        pytest.param(
            """
            import quadrel
            import spatial_analysis
            print(quadrel.spatial_analysis is spatial_analysis, spatial_analysis.__all__ == {all!r})
            """,
            id="quadrel-first",
        ),
    ],
)
def test_both_import_orders_share_one_module(source):
    out, _ = run_python(source.format(all=MEASURES))
    assert out.split() == ["True", "True"]


def test_submodule_imported_alone_works():
    out, _ = run_python(
        """
        import sys
        import spatial_analysis
        print("quadrel" in sys.modules)
        import quadrel
        r = quadrel.QuadrelRegion.from_codes([1, 2, 3], 10)
        print(spatial_analysis.compactness(r))
        """
    )
    assert out.split()[1] == "1.0"


# --------------------------------------------------------------------------
# Property against the model
# --------------------------------------------------------------------------

code_values = st.one_of(
    st.integers(0, 40),
    st.integers(U64_MAX - 40, U64_MAX),
    st.integers(2**63 - 20, 2**63 + 20),
    st.integers(0, U64_MAX),
)


@st.composite
def clustered_codes(draw):
    """A few clusters of codes a few apart, plus scattered ones."""
    codes = set()
    for _ in range(draw(st.integers(0, 3))):
        base = draw(code_values)
        spread = draw(st.integers(1, 12))
        codes.update(min(base + d, U64_MAX) for d in draw(st.lists(st.integers(0, spread), max_size=10)))
    codes.update(draw(st.sets(code_values, max_size=10)))
    return codes


@examples(300)
@given(clustered_codes(), clustered_codes(), st.sampled_from([10, 10, 10, 11]), st.data())
def test_measures_match_model(codes1, codes2, level2, data):
    if data.draw(st.booleans(), label="share codes"):
        codes2 |= set(list(codes1)[: len(codes1) // 2])
    a, b = region(10, codes1), region(level2, codes2)
    assert spatial_analysis.jaccard_similarity(a, b) == model_jaccard(10, codes1, level2, codes2)
    assert spatial_analysis.jaccard_similarity(b, a) == model_jaccard(level2, codes2, 10, codes1)
    assert spatial_analysis.overlap_ratio(a, b) == model_overlap(10, codes1, level2, codes2)
    assert spatial_analysis.overlap_ratio(b, a) == model_overlap(level2, codes2, 10, codes1)
    assert spatial_analysis.compactness(a) == model_compactness(codes1)
    assert spatial_analysis.compactness(b) == model_compactness(codes2)
    for value in (spatial_analysis.jaccard_similarity(a, b), spatial_analysis.compactness(a)):
        assert 0.0 <= value <= 1.0
    assert a.codes == codes1 and b.codes == codes2
