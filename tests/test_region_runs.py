"""Regions that mix dense stretches of codes with sparse ones, against a model.

A region built by a rectangle walk at a fine level is mostly long stretches
of codes at the level's stride, which the region keeps compactly; codes
given one by one, codes with low bits set and codes whose minute or second
fields read 60 to 63 (values no encoding makes) sit among them. A state
machine drives a few regions of one level through walks, from_codes,
add_code, codes writes and every set operation, and checks each query
against a plain Python set.
"""

import itertools
import random
import os
import subprocess
import sys
import textwrap

import pytest
from hypothesis import HealthCheck, settings
from hypothesis import strategies as st
from hypothesis.stateful import RuleBasedStateMachine, initialize, invariant, precondition, rule

import quadrel
import spatial_analysis
from model import walk_step
from quadrel import QuadrelRegion

U64_MAX = 2**64 - 1

# Grid bits of the top four bits of the minute and second fields of both
# axes: a code with all four bits of one field set holds 60..63 there.
HOLE_FIELDS = [sum(1 << (low + 2 * i) for i in range(4)) for low in (38, 39, 26, 27)]

MAX_SAMPLES = 6000


def walk_codes(min_lng, min_lat, max_lng, max_lat, level):
    """The walk's codes, sample by sample (bounds here always end)."""
    step = walk_step(level)
    lngs = []
    lng = min_lng
    while lng <= max_lng:
        lngs.append(lng)
        lng = lng + step
    codes = set()
    lat = min_lat
    while lat <= max_lat:
        codes.update(quadrel.get_code(x, lat, level) for x in lngs)
        lat = lat + step
    return codes


def axis_count(low, high, level):
    """Distinct axis codes of one walked axis: a walk's size is their product."""
    step, x, codes = walk_step(level), low, set()
    while x <= high:
        codes.add(quadrel.dec2code(x, level))
        x = x + step
    return len(codes)


def stride(level):
    return 1 if level == 0 or level >= 32 else 4 ** (32 - level)


def compactness_model(codes):
    v = sorted(codes)
    n = len(v)
    if n < 2:
        return 1.0
    # Pairs of codes at most four places apart in order, less than 5 apart.
    close = sum(sum(1 for a, b in zip(v, v[k:]) if b - a < 5) for k in range(1, 5))
    return close / (n * (n - 1) // 2)


@st.composite
def rectangles(draw, level):
    """Small rectangles near degree, minute and second edges and the
    hemisphere seams, at most MAX_SAMPLES samples."""
    step = walk_step(level)
    lng0 = draw(st.sampled_from([116.0, -0.01, 0.999, 179.9, 10.0 + 59 / 60]))
    lat0 = draw(st.sampled_from([39.0, -0.01, 0.5, 89.9, 20.0 + 59.5 / 3600]))
    nx = draw(st.integers(1, 170))
    ny = draw(st.integers(1, MAX_SAMPLES // nx))
    dx = draw(st.integers(-3, 3)) * step / 3
    dy = draw(st.integers(-3, 3)) * step / 3
    return lng0 + dx, lat0 + dy, lng0 + dx + (nx - 1) * step, lat0 + dy + (ny - 1) * step


def codes_near(level):
    """Codes around the lattice of the level: members, members with low bits
    set, hole codes, dense chains at the level's stride and at finer ones."""
    s = stride(level)
    anchors = st.sampled_from([quadrel.get_code(116.0, 39.0, level), quadrel.get_code(0.5, -0.5, level),
                               quadrel.get_code(10.99, 20.99, level), 0, U64_MAX - 4**20])
    member = st.builds(lambda a, i: (a + i * s) % 2**64, anchors, st.integers(0, 5000))
    low_bits = st.builds(lambda c, b: c | b, member, st.integers(1, max(1, s - 1)) if s > 1 else st.just(0))
    hole = st.builds(lambda c, f: c | f, member, st.sampled_from(HOLE_FIELDS))
    single = st.one_of(member, low_bits, hole, st.integers(0, U64_MAX))
    k0 = 32 - level if 0 < level < 32 else 0
    ks = sorted({max(0, min(31, k0 + j)) for j in (-1, 0, 1, 2)})
    chain = st.builds(lambda a, k, n: [(a + i * 4**k) % 2**64 for i in range(n)],
                      member, st.sampled_from(ks), st.integers(1, 400))
    return st.lists(st.one_of(single.map(lambda c: [c]), chain), max_size=6).map(
        lambda parts: list(itertools.chain.from_iterable(parts)))


class RegionsWithRuns(RuleBasedStateMachine):
    def __init__(self):
        super().__init__()
        self.regions = []  # (region, model set)
        self.checked = set()  # ids of the regions checked whole since they last changed

    @initialize(level=st.sampled_from([13, 15, 16, 17, 19, 20, 21, 24, 32]))
    def start(self, level):
        self.level = level
        self.regions.append((QuadrelRegion(level), set()))

    def add(self, region, model):
        self.checked.discard(id(region))
        self.regions.append((region, model))
        if len(self.regions) > 4:
            self.regions.pop(0)

    @rule(data=st.data())
    def walk(self, data):
        rect = data.draw(rectangles(self.level))
        self.add(QuadrelRegion.from_rectangle(*rect, self.level), walk_codes(*rect, self.level))

    @rule(data=st.data())
    def from_codes(self, data):
        codes = data.draw(codes_near(self.level))
        self.add(QuadrelRegion.from_codes(codes, self.level), set(codes))

    @rule(data=st.data())
    def dense_codes(self, data):
        # Enough codes of one stretch of the lattice to fill whole chunks of
        # the code set, all of them or most of them at random (so that the
        # chunks take their dense kinds, and change kind as later rules add
        # and combine).
        s = stride(self.level)
        start = data.draw(st.sampled_from([quadrel.get_code(116.0, 39.0, self.level), quadrel.get_code(0.5, -0.5, self.level),
                                           0, U64_MAX - 70000 * s + 1]))
        count = data.draw(st.sampled_from([5000, 70000]))
        share = data.draw(st.sampled_from([1.0, 0.5]))
        chosen = random.Random(data.draw(st.integers(0, 2**32))).random
        codes = [(start + i * s) % 2**64 for i in range(count) if share == 1.0 or chosen() < share]
        self.add(QuadrelRegion.from_codes(codes, self.level), set(codes))

    @rule(data=st.data(), i=st.integers(0, 3))
    def add_codes(self, data, i):
        region, model = self.regions[i % len(self.regions)]
        self.checked.discard(id(region))
        for code in data.draw(codes_near(self.level))[:50]:
            region.add_code(code)
            model.add(code)

    @rule(data=st.data(), i=st.integers(0, 3))
    def write_codes(self, data, i):
        region, model = self.regions[i % len(self.regions)]
        codes = set(data.draw(codes_near(self.level)))
        if data.draw(st.booleans()):
            other, other_model = self.regions[data.draw(st.integers(0, 3)) % len(self.regions)]
            codes = other.codes | codes
        region.codes = frozenset(codes)
        self.checked.discard(id(region))
        model.clear()
        model.update(codes)

    @rule(i=st.integers(0, 3), j=st.integers(0, 3),
          op=st.sampled_from(["union", "intersection", "difference", "symmetric_difference", "complement"]))
    def combine(self, i, j, op):
        a, ma = self.regions[i % len(self.regions)]
        b, mb = self.regions[j % len(self.regions)]
        expected = {"union": ma | mb, "intersection": ma & mb, "difference": ma - mb,
                    "symmetric_difference": ma ^ mb, "complement": mb - ma}[op]
        result = getattr(a, op)(b)
        assert result.level == self.level
        assert result.size() == len(expected)
        self.add(result, set(expected))

    @rule(i=st.integers(0, 3), j=st.integers(0, 3))
    def compare(self, i, j):
        a, ma = self.regions[i % len(self.regions)]
        b, mb = self.regions[j % len(self.regions)]
        assert a.is_subset(b) == (ma <= mb)
        assert a.is_superset(b) == (ma >= mb)
        assert a.intersects(b) == bool(ma & mb)
        assert a.is_disjoint(b) == (not ma & mb)
        union = len(ma | mb)
        assert spatial_analysis.jaccard_similarity(a, b) == (len(ma & mb) / union if union else 1.0)
        assert spatial_analysis.overlap_ratio(a, b) == (len(ma & mb) / len(ma) if ma else 0.0)

    @rule(i=st.integers(0, 3), data=st.data())
    def probe(self, i, data):
        region, model = self.regions[i % len(self.regions)]
        near = sorted(model)[:: max(1, len(model) // 20)] or [0]
        base = data.draw(st.sampled_from(near))
        for delta in (0, 1, 4, stride(self.level), -stride(self.level), 1 << 22, -(1 << 26)):
            code = (base + delta) % 2**64
            assert region.contains(code) == (code in model)
        for field in HOLE_FIELDS:
            assert region.contains(base | field) == ((base | field) in model)

    @invariant()
    def regions_match_models(self):
        for region, model in self.regions:
            assert region.size() == len(model)
            assert region.is_empty() == (not model)
            if id(region) not in self.checked:
                assert region.codes == model
                assert spatial_analysis.compactness(region) == compactness_model(model)
                self.checked.add(id(region))
        if self.regions:
            region, model = self.regions[-1]
            if len(model) <= 3000:
                assert region.to_strings() == [quadrel.to_string(c, self.level) for c in sorted(model)]
                assert region.to_coordinates() == [quadrel.decode_by_mortix(c) for c in sorted(model)]


TestRegionsWithRuns = RegionsWithRuns.TestCase
TestRegionsWithRuns.settings = settings(max_examples=100, stateful_step_count=15, deadline=None,
                                        suppress_health_check=[HealthCheck.too_slow, HealthCheck.data_too_large])


# --------------------------------------------------------------------------
# Fixed cases
# --------------------------------------------------------------------------

def test_degree_square_is_compact_and_exact():
    r = QuadrelRegion.from_rectangle(116.0, 39.0, 117.0, 40.0, 21)
    n = axis_count(116.0, 117.0, 21) * axis_count(39.0, 40.0, 21)
    assert r.size() == n
    first = quadrel.get_code(116.0, 39.0, 21)
    assert r.contains(first) and r.contains(quadrel.get_code(116.5, 39.5, 21))
    # Codes with a minute of 61 or a second of 60 (which no encoding makes;
    # a minute of 60 can come out of the walk's rounding near 117 degrees)
    # lie between its members but are not in it, until added; then they
    # are, and nothing else changes.
    minute_61 = [HOLE_FIELDS[0] | 1 << 34, HOLE_FIELDS[1] | 1 << 35]
    holes = [first | f for f in minute_61 + HOLE_FIELDS[2:]]
    assert not any(r.contains(h) for h in holes)
    for h in holes:
        r.add_code(h)
    assert all(r.contains(h) for h in holes) and r.size() == n + 4
    assert not r.contains(first | 1)
    back = r.difference(QuadrelRegion.from_codes(holes, 21))
    assert back.size() == n and not any(back.contains(h) for h in holes)
    assert back.intersection(r).size() == back.size() and back.is_subset(r)


def test_large_walk_queries_answer_without_expanding():
    r = QuadrelRegion.from_rectangle(0.0, 0.0, 10.0, 10.0, 21)
    assert r.size() == axis_count(0.0, 10.0, 21) ** 2
    shifted = QuadrelRegion.from_rectangle(0.5, 0.5, 10.5, 10.5, 21)
    both = r.intersection(shifted)
    assert both.size() == spatial_analysis.overlap_ratio(r, shifted) * r.size()
    assert r.union(shifted).size() == r.size() + shifted.size() - both.size()
    assert spatial_analysis.compactness(r) == 0.0


@pytest.mark.skipif(os.environ.get("QUADREL_SANITIZED") == "1", reason="the sanitizer reserves more address space")
def test_export_too_large_refused_before_allocating():
    # 1.3e9 codes under a 4 GB address-space limit: each export is refused
    # at once, naming the count, and the region stays usable.
    done = subprocess.run([sys.executable, "-c", textwrap.dedent("""
        import resource, quadrel
        resource.setrlimit(resource.RLIMIT_AS, (4 << 30, 4 << 30))
        r = quadrel.QuadrelRegion.from_rectangle(0.0, 0.0, 10.0, 10.0, 21)
        for export in (r.to_strings, r.to_coordinates, lambda: r.codes):
            try:
                export()
                print("built")
            except MemoryError as e:
                print("MemoryError", str(r.size()) in str(e))
        print(r.size(), r.contains(0))
        """)], capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    lines = done.stdout.splitlines()
    assert lines[:3] == ["MemoryError True"] * 3
    assert lines[3] == f"{axis_count(0.0, 10.0, 21) ** 2} True"


@pytest.mark.parametrize("level", [0, 32, 40])
def test_dense_codes_at_stride_one(level):
    codes = list(range(2**40, 2**40 + 5000)) + [2**40 + 10**6]
    r = QuadrelRegion.from_codes(codes, level)
    assert r.size() == len(codes) and r.codes == set(codes)
    # 4 close pairs per code but near the ends
    n = len(codes)
    assert spatial_analysis.compactness(r) == (4 * (n - 1) - 6 - 4) / (n * (n - 1) // 2)
