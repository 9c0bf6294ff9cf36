"""Tests of the spatial_analysis module: Jaccard similarity, overlap ratio and
compactness of regions, and how the module is reached both as a module of
its own and as quadrel.spatial_analysis. Its surface (signatures,
documentation texts, argument errors) is checked with every other callable's
in test_call_frame.py.
"""

import pytest
from hypothesis import given
from hypothesis import strategies as st

import spatial_analysis
from quadrel import QuadrelRegion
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
