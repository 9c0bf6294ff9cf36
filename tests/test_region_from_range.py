"""from_codes of a range, and of sequences far longer than memory.

A range's codes are known from its start, stop and step: a step of 4^k puts
them on one lattice, a stretch that the region keeps by its ends (and the
chunks where holes lie, which it keeps as cells), so range(0, 10**12) is a
region of 10^12 codes built in a fraction of a second. Everything else about
the conversion stays as for any sequence: the items in order, the first that
does not convert ending it with its own error, and the same region (the same
bytes) as the list of the same codes gives. A sequence read item by item
grows its codes only by what the process can still get, and refuses with the
sizes where it cannot.
"""

import json
import re

import pytest
from hypothesis import given
from hypothesis import strategies as st

import quadrel_io
from quadrel import QuadrelRegion
from support import SANITIZED, examples, run_python

needs_limits = pytest.mark.skipif(SANITIZED, reason="the sanitizer reserves far more address space than a limit allows")

SHORTAGE = re.compile(r"^(\d+) .* need about ([0-9.e+]+) bytes, more than the ([0-9.e+]+) bytes this process can still get$")

U64_MAX = 2**64 - 1


def outcome(codes):
    try:
        return "region", quadrel_io.to_bytes(QuadrelRegion.from_codes(codes, 21))
    except (OverflowError, TypeError, ValueError) as e:
        return type(e), str(e)


# Starts near the places where holes begin (the top four bits of a second
# or minute field set), near the ends of the code space, and anywhere.
STARTS = st.one_of(
    st.integers(-3, 2**64 + 3),
    st.sampled_from([0, (0xF << 26) - 5000, (0x55 << 26) - 70000, (0xAA << 26), (0x55 << 38) - 2**30,
                     U64_MAX - 200000, U64_MAX, 2**63]).flatmap(lambda s: st.integers(s - 3, s + 3)),
)
STEPS = st.one_of(
    st.sampled_from([4**k for k in (0, 1, 2, 5, 8, 10, 11, 12, 13, 20, 24, 25, 31)]),
    st.integers(2, 2**20), st.integers(2**40, 2**63),
).flatmap(lambda step: st.sampled_from([step, -step]))


@examples(400)
@given(STARTS, STEPS, st.sampled_from([0, 1, 2, 15, 16, 17, 300, 5000, 70000]), st.integers(0, 3))
def test_a_range_gives_what_its_items_give_one_by_one(start, step, count, past):
    # The same region and the same bytes, or the same error of the same
    # first failing item (a negative one, or one of 2^64 or more).
    r = range(start, start + count * step + past * (1 if step > 0 else -1), step)
    assert outcome(r) == outcome(list(r))


# Each of these, item by item, would gather codes until memory ran out: they
# run in a child under an address-space limit (see LIMITED), where a
# conversion that went item by item ends in a MemoryError instead.
PAST_THE_END = [
    ("range(0, 2**200)", 2**64),
    ("range(2**64 - 1, 2**200)", 2**64),
    ("range(0, 2**64 + 1)", 2**64),
    ("range(5, 2**200, 2**100)", 5 + 2**100),
    ("range(2**200, 0, -1)", 2**200),
    ("range(2**64, -1, -(2**62))", 2**64),
    ("range(-(2**200), 5)", -(2**200)),
    ("range(3, -(2**200), -2)", -1),
]


LIMITED = """
    import itertools, json, resource
    from quadrel import QuadrelRegion
    class Lazy:
        # A sequence of n codes read item by item (its iterator is the
        # interpreter's own, so that gathering runs at full speed).
        def __init__(self, n):
            self.n = n
        def __len__(self):
            return self.n
        def __getitem__(self, i):
            return i
        def __iter__(self):
            return itertools.islice(itertools.count(), self.n)
    with open("/proc/self/statm") as f:
        vm = int(f.read().split()[0]) * 4096
    resource.setrlimit(resource.RLIMIT_AS, (vm + (1 << 30), vm + (1 << 30)))
    rows = []
    for codes in CODES:
        before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
        try:
            rows.append(["built", QuadrelRegion.from_codes(codes, 21).size()])
        except MemoryError as e:
            rows.append([str(e)])
        except OverflowError as e:
            rows.append(["OverflowError", str(e)])
        rows[-1].append(resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - before)
    print(json.dumps(rows))
    CHECKS
"""


@needs_limits
def test_large_ranges_build_or_are_refused_at_once_under_a_limit():
    # Under 1 GiB of room: the trillion codes take 256 MB (1.8 million
    # chunks of holes); a step of 3 would take 1.3e11 bytes of chunks, and
    # every fourth code of the code space 3e15.
    checks = """
    import quadrel_io
    r = QuadrelRegion.from_codes(range(0, 10**12), 21)
    down = QuadrelRegion.from_codes(range(10**12 - 1, -1, -1), 21)
    print(json.dumps([r.contains(0), r.contains(10**12 - 1), r.contains(10**12),
                      all(r.contains(c) for c in range(0x55 << 26, (0x55 << 26) + 5000)),  # holes are codes too
                      quadrel_io.to_bytes(down) == quadrel_io.to_bytes(r)]))
    """
    out, _ = run_python(LIMITED.replace("CODES", "[range(0, 10**12), range(0, 10**12, 3), range(0, 2**64, 4)]")
                        .replace("CHECKS", checks.strip()), timeout=300)
    rows, facts = out.splitlines()
    assert json.loads(facts) == [True, True, False, True, True]
    built, thirds, quarters = json.loads(rows)
    assert built[:2] == ["built", 10**12]
    assert built[2] < 512 << 10  # KiB
    for message, grown in (thirds, quarters):
        match = SHORTAGE.match(message)
        assert match, message
        assert float(match.group(2)) > float(match.group(3))
        assert grown < 32 << 10


@needs_limits
def test_a_sequence_longer_than_memory_is_refused_with_sizes():
    # A billion codes given one by one need 16 GB with their sorting: the
    # gathering stops where the next growth cannot fit, naming the sizes.
    out, _ = run_python(LIMITED.replace("CODES", "[Lazy(10**9), Lazy(10**6)]").replace("CHECKS", ""), timeout=300)
    (message, grown), small = json.loads(out)
    match = SHORTAGE.match(message)
    assert match, message
    assert float(match.group(2)) > float(match.group(3))
    assert int(match.group(1)) < 10**9
    assert grown < 1 << 20  # KiB: never past the limit
    assert small[:2] == ["built", 10**6]


@needs_limits
def test_ranges_past_the_code_space_fail_at_their_first_item_out_of_it():
    # Items go up to 2^64 - 1 and then fail as the conversion of their first
    # failing item does, at once, whatever the range's length.
    out, _ = run_python(LIMITED.replace("CODES", "[" + ", ".join(r for r, _ in PAST_THE_END) + "]")
                        .replace("CHECKS", ""), timeout=300)
    rows = json.loads(out)
    for (r, first_bad), row in zip(PAST_THE_END, rows):
        assert row[:2] == ["OverflowError", outcome([first_bad])[1]], r
    assert QuadrelRegion.from_codes(range(U64_MAX - 3, 2**64), 21).codes == set(range(U64_MAX - 3, 2**64))


def test_a_failing_item_of_a_long_sequence_still_gives_its_error():
    # The length only sizes the result: a sequence that claims to be huge
    # and fails at its fourth item gives that item's error.
    class Claims:
        def __len__(self):
            return 10**15

        def __getitem__(self, i):
            if i == 3:
                return "3"
            return i

    with pytest.raises(TypeError, match="^argument 'codes': "):
        QuadrelRegion.from_codes(Claims(), 21)
