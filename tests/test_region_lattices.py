"""Set algebra between stretches of two lattices, in one region or across two.

Codes of two levels in one region (a square of level 22 relabelled as level
21, raw codes of other strides) put full stretches, chunks and codes of
different lattices side by side. Lattices are nested: two of them share no
member at all, or the coarser lies inside the finer one, so most results are
one side's stretch as it is; the fine side less the coarse one is written
chunk by chunk, and two lattices that share nothing are united code by code.

Against a model (Python sets) on small sizes; then the squares of the two
levels at sizes where writing either side out would take gigabytes, in a
child under an address-space limit, where every operation must answer in
little memory or refuse with the sizes before it takes any; and the longest
stretch without a run of signal handlers, against the call's own length, in
the phases that do write codes out.
"""

import json
import re

import pytest
from hypothesis import given
from hypothesis import strategies as st

import spatial_analysis
from quadrel import QuadrelRegion
from support import SANITIZED, examples, run_python

needs_limits = pytest.mark.skipif(SANITIZED, reason="the sanitizer reserves far more address space than a limit allows")

SHORTAGE = re.compile(r"^(\d+) .* need about ([0-9.e+]+) bytes, more than the ([0-9.e+]+) bytes this process can still get$")

# Grid bits of the top four bits of the minute and second fields of both axes.
HOLE_FIELDS = [sum(1 << (low + 2 * i) for i in range(4)) for low in (38, 39, 26, 27)]


def is_hole(code):
    return any(code & m == m for m in HOLE_FIELDS)


@st.composite
def lattice_codes(draw, base):
    """Codes of one lattice (stride 4^k, a residue) from near `base`: a
    stretch, perhaps with codes taken out and codes of other strides
    added, so that full stretches, chunks and sparse codes all occur."""
    k = draw(st.sampled_from([0, 1, 2, 3, 5, 8, 10, 11, 12]))
    stride = 4**k
    residue = draw(st.sampled_from([0, 1, 2, 3, stride - 1, stride // 2])) % stride
    start = base - base % stride + residue + stride * draw(st.integers(0, 40))
    count = draw(st.sampled_from([1, 20, 3000, 70000, 140000]))
    codes = {c for c in range(start, start + count * stride, stride) if not is_hole(c)}
    if codes and draw(st.booleans()):
        ordered = sorted(codes)
        codes -= set(draw(st.lists(st.sampled_from(ordered), max_size=40)))
    codes |= set(draw(st.lists(st.integers(base, base + count * stride), max_size=30)))
    return codes


@st.composite
def two_lattices(draw):
    base = draw(st.sampled_from([0, 2**24, (0x55 << 26) - 2**20, 2**40 + (0xAA << 38), 2**63]))
    return draw(lattice_codes(base)), draw(lattice_codes(base))


@examples(300)
@given(two_lattices())
def test_algebra_of_two_lattices_matches_sets(sets):
    a_codes, b_codes = sets
    a = QuadrelRegion.from_codes(sorted(a_codes), 21)
    b = QuadrelRegion.from_codes(sorted(b_codes), 21)
    for name, expected in [("union", a_codes | b_codes), ("intersection", a_codes & b_codes),
                           ("difference", a_codes - b_codes), ("symmetric_difference", a_codes ^ b_codes)]:
        result = getattr(a, name)(b)
        assert result.size() == len(expected), name
        assert result.codes == expected, name
    assert b.complement(a).codes == a_codes - b_codes
    assert a.is_subset(b) == (a_codes <= b_codes)
    assert a.is_superset(b) == (a_codes >= b_codes)
    assert a.intersects(b) == bool(a_codes & b_codes)
    if a_codes | b_codes:
        assert spatial_analysis.jaccard_similarity(a, b) == pytest.approx(
            len(a_codes & b_codes) / len(a_codes | b_codes), abs=1e-12)


def test_squares_of_two_levels_combine_from_their_stretches():
    # A square of level 21 lies in the same square of level 22 relabelled
    # as 21 (every code of the coarser lattice is one of the finer's).
    fine = QuadrelRegion.from_rectangle(0.0, 0.0, 0.2, 0.2, 22)
    fine.level = 21
    coarse = QuadrelRegion.from_rectangle(0.0, 0.0, 0.2, 0.2, 21)
    assert fine.is_superset(coarse) and fine.intersects(coarse)
    assert fine.union(coarse).codes == fine.codes
    assert coarse.intersection(fine).codes == coarse.codes
    assert coarse.difference(fine).is_empty()
    left = fine.difference(coarse)
    assert left.size() == fine.size() - coarse.size()
    assert not left.intersects(coarse)
    assert left.codes == fine.codes - coarse.codes
    assert fine.symmetric_difference(coarse).codes == left.codes
    assert spatial_analysis.jaccard_similarity(fine, coarse) == coarse.size() / fine.size()


# Squares of two degrees on two lattices: 207 million codes of level 22 and 52
# million of level 21, 54 bytes each. Writing the coarse side out as codes
# takes 0.4 GB and merging both several GB; the results are stretches, and
# the fine side less the coarse one 26 MB of chunks.
SQUARES = """
    import json, resource, time
    import quadrel_io as qio
    from quadrel import QuadrelRegion
    side = {side}
    coarse = QuadrelRegion.from_rectangle(0.0, 0.0, side, side, 21)
    fine = QuadrelRegion.from_rectangle(0.0, 0.0, side, side, 22)
    fine.level = 21
    def vm():
        with open("/proc/self/statm") as f:
            return int(f.read().split()[0]) * 4096
    resource.setrlimit(resource.RLIMIT_AS, (vm() + {room}, vm() + {room}))
    def peak():
        return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024
"""


@needs_limits
def test_squares_of_two_levels_combine_in_little_memory():
    # 768 MB of room: far less than writing either side out would take.
    out, _ = run_python(
        SQUARES.format(side=2.0, room=768 << 20)
        + """
    rows = {}
    for call in ["fine.union(coarse)", "coarse.intersection(fine)", "coarse.difference(fine)",
                 "fine.difference(coarse)", "fine.symmetric_difference(coarse)", "coarse.complement(fine)"]:
        before = peak()
        try:
            r = eval(call)
            rows[call] = [r.size(), len(qio.to_bytes(r)), peak() - before]
        except MemoryError as e:
            rows[call] = str(e)
    print(json.dumps([fine.size(), coarse.size(), rows]))
    """,
        timeout=300,
    )
    fine, coarse, rows = json.loads(out)
    assert all(isinstance(row, list) for row in rows.values()), rows
    sizes = {call: row[0] for call, row in rows.items()}
    assert sizes == {"fine.union(coarse)": fine, "coarse.intersection(fine)": coarse, "coarse.difference(fine)": 0,
                     "fine.difference(coarse)": fine - coarse, "fine.symmetric_difference(coarse)": fine - coarse,
                     "coarse.complement(fine)": fine - coarse}
    # The stretches come out as the one full piece each side is.
    assert rows["fine.union(coarse)"][1] == rows["coarse.intersection(fine)"][1] == 54
    # What a result takes is about what it holds: 26 MB of chunks at most.
    assert max(row[2] for row in rows.values()) < 96 << 20, rows


@needs_limits
@pytest.mark.parametrize("call, count", [
    # Sixty degrees: the fine side less the coarse one is 1.4e11 codes in
    # 2.8 million chunks of bits, 23 GB.
    ("wide.difference(narrow)", None),
    # Two lattices that share no member: every code of both written out.
    ("odd.union(even)", 2 * 10**9),
], ids=["fine less coarse", "union of disjoint lattices"])
def test_two_lattices_beyond_the_limit_are_refused_with_sizes_first(call, count):
    out, _ = run_python(
        """
        import resource
        from quadrel import QuadrelRegion
        wide = QuadrelRegion.from_rectangle(0.0, 0.0, 60.0, 60.0, 22)
        wide.level = 21
        narrow = QuadrelRegion.from_rectangle(0.0, 0.0, 60.0, 60.0, 21)
        even = QuadrelRegion.from_codes(range(0, 4**11 * 10**9, 4**11), 21)
        odd = QuadrelRegion.from_codes(range(1, 4**11 * 10**9, 4**11), 21)
        def vm():
            with open("/proc/self/statm") as f:
                return int(f.read().split()[0]) * 4096
        resource.setrlimit(resource.RLIMIT_AS, (vm() + (1 << 30), vm() + (1 << 30)))
        before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
        try:
            CALL
            print("built")
        except MemoryError as e:
            print(e)
        print(resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - before)
        """.replace("CALL", call),
        timeout=300,
    )
    message, grown = out.splitlines()
    match = SHORTAGE.match(message)
    assert match, message
    if count is not None:  # codes written out: those where both sides meet
        assert count * 0.99 < int(match.group(1)) <= count
    assert float(match.group(2)) > float(match.group(3))
    assert int(grown) < 32 << 10  # KiB: refused before anything was taken


@pytest.mark.parametrize("call", [
    # Four degrees: the fine side less the coarse one, 622 million codes in
    # 12,700 chunks of bits.
    "fine.difference(coarse)",
    "coarse.symmetric_difference(fine)",
    # Two lattices that share no member, 300 million codes each, united
    # code by code into 18,000 chunks.
    "odd.union(even)",
])
@needs_limits
def test_writing_two_lattices_out_runs_signal_handlers_throughout(call):
    # A timer fires every 10 ms; its handler runs whenever the work polls.
    # The longest stretch without a run, against the whole call, is how late
    # Ctrl-C could be answered anywhere in it.
    out, _ = run_python(
        f"""
        import resource, signal, time
        from quadrel import QuadrelRegion
        with open("/proc/self/statm") as f:
            vm = int(f.read().split()[0]) * 4096
        resource.setrlimit(resource.RLIMIT_AS, (vm + (1 << 30), vm + (1 << 30)))
        coarse = QuadrelRegion.from_rectangle(0.0, 0.0, 4.0, 4.0, 21)
        fine = QuadrelRegion.from_rectangle(0.0, 0.0, 4.0, 4.0, 22)
        fine.level = 21
        even = QuadrelRegion.from_codes(range(0, 4 * 300_000_000, 4), 32)
        odd = QuadrelRegion.from_codes(range(1, 4 * 300_000_000, 4), 32)
        ticks = []
        signal.signal(signal.SIGALRM, lambda signum, frame: ticks.append(time.monotonic()))
        start = time.monotonic()
        signal.setitimer(signal.ITIMER_REAL, 0.01, 0.01)
        result = {call}
        end = time.monotonic()
        signal.setitimer(signal.ITIMER_REAL, 0)
        points = [start] + ticks + [end]
        print(max(b - a for a, b in zip(points, points[1:])), end - start, len(ticks))
        """,
        timeout=300,
    )
    gap, whole, ticks = out.split()
    gap, whole = float(gap), float(whole)
    if int(ticks) < 10:
        pytest.skip(f"the work took {whole:.3f} s here, under the ten ticks a gap needs to mean something")
    assert gap < whole / 4, (gap, whole)
