"""One layout per set of codes: whatever built a region (its codes at once,
a union of parts, insertions, a difference, a record of either version),
its record is the same bytes.

A chunk's codes take one container chosen by one rule: kMinChunk (16) or
more of them in one chunk make one container of the cheapest kind, fewer
stay scattered codes, and whole chunks of one lattice in a row are one full
piece. The histories below split chunks where set algebra and insertions
used to leave them split: a dense container beside a scattered code of its
own chunk, a full stretch with a handful of members in its first or last
chunk, a chunk built from pieces of two kinds.
"""

import random

import pytest
from hypothesis import given
from hypothesis import strategies as st

from quadrel import QuadrelRegion
from quadrel_io import from_bytes, to_bytes
from support import examples
from test_io_bytes import decode, v1_record

U64 = 2**64 - 1
KINDS = ["sparse", "array", "bitmap", "spans", "full", "product", "packed"]


def kinds_of(region):
    kinds = []
    decode(to_bytes(region), kinds)
    return [KINDS[k] for k in kinds]


def spread(offset):
    return sum((offset >> i & 1) << (2 * i) for i in range(8))


def cell(key, k, x, y):
    """The code of cell (x, y) of the chunk of lattice k with key `key`."""
    return key | (spread(x) | spread(y) << 1) << (2 * k)


def histories(codes, seed):
    """The same codes built in several ways, by name."""
    rng = random.Random(seed)
    codes = sorted(set(codes))
    whole = QuadrelRegion.from_codes(codes, 32)
    cut = rng.randrange(len(codes) + 1)
    part = [c for c in codes if rng.random() < 0.5]
    rest = sorted(set(codes) - set(part))
    extra = QuadrelRegion.from_codes(sorted(rng.sample(codes, min(len(codes), 20))), 32)
    built = {
        "at once": whole,
        "union of halves": QuadrelRegion.from_codes(codes[:cut], 32).union(QuadrelRegion.from_codes(codes[cut:], 32)),
        "union of a random split": QuadrelRegion.from_codes(part, 32).union(QuadrelRegion.from_codes(rest, 32)),
        "difference, then union": whole.difference(extra).union(extra),
        "symmetric difference twice": whole.symmetric_difference(extra).symmetric_difference(extra),
        "version 1 record": from_bytes(v1_record(codes, 32)),
    }
    added = rest if len(rest) <= 3000 else rng.sample(codes, 3000)
    inserted = QuadrelRegion.from_codes(sorted(set(codes) - set(added)), 32)
    for c in rng.sample(added, len(added)):
        inserted.add_code(c)
    built["add_code one by one"] = inserted
    built["record read back"] = from_bytes(to_bytes(built["union of a random split"]))
    return built


def assert_one_layout(codes, seed=0):
    built = histories(codes, seed)
    want = to_bytes(built["at once"])
    for name, region in built.items():
        assert region.size() == len(set(codes)), name
        got = to_bytes(region)
        assert got == want, (name, len(got), len(want), kinds_of(region), kinds_of(built["at once"]))


# ---- codes of one lattice that reach every container kind and chunk edge -------------

@st.composite
def chunk_codes(draw, key, k):
    """Codes of the chunk of lattice k with key `key`, in a shape that
    leads to one kind or another, or to a chunk's edges."""
    shape = draw(st.sampled_from(["few", "cluster", "run", "edge", "scatter", "product", "product and one"]))
    rng = random.Random(draw(st.integers(0, 2**32)))
    top = 1 << 16
    if shape == "few":
        positions = rng.sample(range(top), rng.randint(1, 20))
    elif shape == "cluster":  # array or packed bitmap
        start = rng.randrange(top)
        positions = [(start + rng.randrange(3000)) % top for _ in range(rng.randint(10, 900))]
    elif shape == "run":  # full or spans
        start = rng.randrange(top)
        positions = range(start, min(top, start + rng.randint(1, 3000)))
    elif shape == "edge":  # a handful at either end of the chunk
        n = rng.randint(1, 40)
        positions = range(top - n, top) if rng.random() < 0.5 else range(n)
    elif shape == "scatter":  # array, packed bitmap or bitmap
        positions = rng.sample(range(top), rng.randint(20, 6000))
    else:
        x0, y0 = rng.randrange(200), rng.randrange(200)
        w, h = rng.randint(2, 50), rng.randint(2, 50)
        cells = [(x, y) for x in range(x0, min(256, x0 + w)) for y in range(y0, min(256, y0 + h))]
        if shape == "product and one" and y0 + h < 256:
            cells.append((x0, y0 + h))
        return [cell(key, k, x, y) for x, y in cells]
    return [key | p << (2 * k) for p in positions]


@st.composite
def one_lattice_codes(draw):
    k = draw(st.sampled_from([0, 0, 1, 5, 11]))
    base = draw(st.sampled_from([0, 0xF << 38, U64 & ~((1 << (2 * k + 18)) - 1)]))
    base &= ~((1 << (2 * k + 18)) - 1)
    codes = []
    for _ in range(draw(st.integers(1, 4))):
        key = (base | draw(st.integers(0, 3)) << (2 * k + 16)) & U64
        codes += draw(chunk_codes(key, k))
    if draw(st.booleans()):
        # A stretch of the lattice across chunks, from anywhere in one.
        start = draw(st.integers(0, 2**20)) << (2 * k)
        codes += range(start, start + draw(st.integers(1, 150000)) * 4**k, 4**k)
    return codes


@examples(120)
@given(one_lattice_codes(), st.integers(0, 2**32))
def test_every_history_of_the_same_codes_writes_the_same_bytes(codes, seed):
    assert_one_layout(codes, seed)


# ---- codes of two or three lattices in one region --------------------------------------

@st.composite
def mixed_lattice_codes(draw):
    """Codes of two or three levels whose chunks nest in one block of the
    coarsest: chunks of a finer lattice inside a coarser one's, chunks of
    both lattices (or residues) sharing positions, stretches of different
    strides running into one another, a few scattered codes."""
    ks = draw(st.lists(st.sampled_from([0, 1, 2, 5, 11]), min_size=2, max_size=3, unique=True))
    top = max(ks)
    base = draw(st.sampled_from([0, 0xF << 40, U64])) & ~((1 << (2 * top + 18)) - 1)
    codes = []
    for k in ks:
        residue = draw(st.sampled_from([0, draw(st.integers(0, 4**k - 1))]))
        for _ in range(draw(st.integers(1, 2))):
            chunk = draw(st.integers(0, 4 ** (top - k + 1) - 1))
            codes += draw(chunk_codes((base | chunk << (2 * k + 16) | residue) & U64, k))
        if draw(st.booleans()):
            start = base | draw(st.integers(0, 2**18)) << (2 * k) | residue
            codes += range(start, min(U64 + 1, start + draw(st.integers(1, 100000)) * 4**k), 4**k)
    rng = random.Random(draw(st.integers(0, 2**32)))
    codes += [base | rng.randrange(1 << (2 * top + 18)) for _ in range(draw(st.integers(0, 30)))]
    return codes


@examples(300)
@given(mixed_lattice_codes(), st.integers(0, 2**32))
def test_every_history_of_codes_of_several_lattices_writes_the_same_bytes(codes, seed):
    assert_one_layout(codes, seed)


# ---- cases of the rule, one of a kind --------------------------------------------------

def packed_chunk(n):
    """n codes of chunk 0 of lattice 0 in a few dozen words: a packed bitmap."""
    rng = random.Random(n)
    return sorted(rng.sample(range(64 * 40), n))


PRODUCT = [cell(0, 0, x, y) for x in range(10, 15) for y in range(20, 28)]  # 5 x 8 cells
LATTICE_1 = sorted(random.Random(1).sample(range(0x20c20, 0x23ac0, 4), 600))


@pytest.mark.parametrize("name, parts, kinds", [
    # A packed chunk and a code of its chunk above it: one packed bitmap.
    ("packed chunk and a code above", [packed_chunk(654), [60000]], ["packed"]),
    ("packed chunk and a code below", [[60000 << 2], [c << 2 for c in packed_chunk(654)]], None),
    # 40 cells of a product and the next cell of one of its columns.
    ("product and the next cell of a column", [PRODUCT, [cell(0, 0, 12, 28)]], None),
    # A full stretch with one member in its first chunk, and one in its last.
    ("stretch from the last code of a chunk", [range(0xFFFF, 0x15000)], ["sparse", "full"]),
    ("stretch to the first code of a chunk", [range(0x10000, 0x20001)], ["full", "sparse"]),
    ("stretch and a chunk's last codes", [range(0x10000, 0x20000), range(0x2FFF8, 0x30000)], ["full", "sparse"]),
    # A chunk of lattice 1 and a lone code of lattice 0 in the chunk of
    # lattice 0 that holds them: one container of that chunk.
    ("two lattices in one chunk", [[0x203F7], LATTICE_1], ["array"]),
])
def test_a_chunk_split_by_its_history_writes_as_one(name, parts, kinds):
    codes = sorted({c for p in parts for c in p})
    whole = QuadrelRegion.from_codes(codes, 32)
    union = QuadrelRegion.from_codes([], 32)
    for p in parts:
        union = union.union(QuadrelRegion.from_codes(sorted(p), 32))
    inserted = QuadrelRegion.from_codes(sorted(parts[0]), 32)
    for p in parts[1:]:
        for c in p:
            inserted.add_code(c)
    want = to_bytes(whole)
    if kinds is not None:
        assert kinds_of(whole) == kinds
    for region in (union, inserted, from_bytes(v1_record(codes, 32)), from_bytes(want)):
        assert to_bytes(region) == want, (kinds_of(region), kinds_of(whole))
    assert_one_layout(codes)


def test_the_cheaper_record_of_a_packed_chunk_and_one_more_code():
    # The union used to write the chunk as a packed piece and a scattered
    # code beside it; it writes the chunk's one packed piece.
    codes = packed_chunk(654)
    union = QuadrelRegion.from_codes(codes, 32).union(QuadrelRegion.from_codes([60000], 32))
    assert kinds_of(union) == ["packed"]
    assert to_bytes(union) == to_bytes(QuadrelRegion.from_codes(codes + [60000], 32))
