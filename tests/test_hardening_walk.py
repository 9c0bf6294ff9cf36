"""Walks whose memory follows the codes they keep, the memory check against
what the process can still get, and walks that stay interruptible to the end.

Walks along one row or column that wrap round the degree field visit many
samples for few codes; they are checked against the pure-Python walk of
test_region_walk.py where it is quick enough, and for memory in child
interpreters under an address-space limit. The memory check is driven by a
ballast: address space reserved (not touched) by an anonymous mapping, so
the limit leaves little room without using the machine's memory.
"""

import re
import signal
import subprocess
import sys
import textwrap
import time

import pytest
from hypothesis import given
from hypothesis import strategies as st

import quadrel
from model import walk_step
from quadrel import QuadrelRegion
from support import SANITIZED, examples, run_python
from test_region_walk import walk_model

needs_limits = pytest.mark.skipif(
    SANITIZED, reason="the sanitizer reserves far more address space than the limit allows"
)

# "N <what> need about B bytes, more than the A bytes this process can still get"
SHORTAGE = re.compile(r"^(\d+) .* need about ([0-9.e+]+) bytes, more than the ([0-9.e+]+) bytes this process can still get$")


def child(source, timeout=120):
    """Runs source in a fresh interpreter; its output lines."""
    out, _ = run_python(source, timeout=timeout)
    return out.splitlines()


# --------------------------------------------------------------------------
# Single rows and columns against the model
# --------------------------------------------------------------------------

@st.composite
def long_lines(draw):
    """A single row or column (sometimes two) of a few thousand samples at
    most, anywhere within a few thousand degrees: long enough to wrap round
    the degree field (every 512 degrees, 256 below zero) many times at the
    coarse levels."""
    level = draw(st.sampled_from([1, 2, 5, 8, 9, 10, 11, 15]))
    step = walk_step(level)
    samples = draw(st.integers(1, 6000))
    start = draw(st.floats(-3000.0, 3000.0, allow_nan=False))
    span = (samples - 1) * step + draw(st.floats(0.0, step, allow_nan=False, exclude_max=True))
    across = draw(st.floats(-100.0, 100.0, allow_nan=False))
    width = draw(st.sampled_from([0.0, step / 2, step]))  # one row, still one, two
    line = (start, start + span)
    if draw(st.booleans()):
        return line[0], across, line[1], across + width, level
    return across, line[0], across + width, line[1], level


@examples(60)
@given(long_lines())
def test_single_lines_match_model(rect):
    assert QuadrelRegion.from_rectangle(*rect).codes == walk_model(*rect)


@pytest.mark.parametrize(
    "rect",
    [
        # Level 22 keeps too many codes for a map of them all: ~144,000
        # samples are merged as they come, across the wrap at 256 degrees
        # and across zero, where the codes fall and then rise.
        pytest.param((250.0, 10.0, 270.0, 10.0, 22), id="row-across-256"),
        pytest.param((-10.0, 10.0, 10.0, 10.0, 22), id="row-across-zero"),
        pytest.param((10.0, -10.0, 10.0, 10.0, 22), id="column-across-zero"),
        pytest.param((-10.0, 0.0, 10.0, walk_step(22), 22), id="two-rows-across-zero"),
        # Level 40: 0.001 degree steps, every bit kept; wraps four times.
        pytest.param((-300.0, 5.0, 900.0, 5.0, 40), id="row-level-40-wrapping"),
    ],
)
def test_long_lines_match_model(rect):
    lng0, lat0, lng1, lat1, level = rect
    step = walk_step(level)
    lngs, lats = [], []
    for low, high, out in ((lng0, lng1, lngs), (lat0, lat1, lats)):
        x = low
        while x <= high:
            out.append(x)
            x += step
    # The walk model, written per axis: the same samples, encoded once each.
    xs = {quadrel.dec2code(x, level) for x in lngs}
    ys = {quadrel.dec2code(y, level) for y in lats}
    expected = {quadrel.split_by_bits(x) | quadrel.split_by_bits(y) << 1 for x in xs for y in ys}
    assert len(lngs) * len(lats) > 100_000
    assert QuadrelRegion.from_rectangle(*rect).codes == expected


def test_axis_model_is_the_walk_model():
    # The per-axis form of the model above agrees with the walk model itself.
    rect = (255.5, -0.001, 256.5, 0.001, 15)
    lng0, lat0, lng1, lat1, level = rect
    step = walk_step(level)
    lngs = []
    x = lng0
    while x <= lng1:
        lngs.append(x)
        x += step
    lats = []
    y = lat0
    while y <= lat1:
        lats.append(y)
        y += step
    expected = {quadrel.get_code(x, y, level) for x in lngs for y in lats}
    assert expected == walk_model(*rect)


# --------------------------------------------------------------------------
# Memory
# --------------------------------------------------------------------------

@needs_limits
def test_wrapping_row_keeps_its_few_codes_in_little_memory():
    # 75 million samples of a row wrapping round the degree field some
    # 80,000 times give at most 1,024 level-10 codes. The walk is bounded by
    # those codes: under a 512 MB address-space limit it finishes, and its
    # resident memory hardly grows (one code per sample would be 300 MB).
    lines = child(
        """
        import resource, quadrel
        resource.setrlimit(resource.RLIMIT_AS, (512 << 20, 512 << 20))
        before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
        r = quadrel.QuadrelRegion.from_rectangle(-2e7, 0.0, 2e7, 0.0, 10)
        grown = (resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - before) * 1024
        print(r.size(), grown)
        print(all(quadrel.un_magic_bits(c)[1] == 0 for c in r.codes))
        """
    )
    size, grown = map(int, lines[0].split())
    assert 512 < size <= 1024
    assert grown < 32 << 20
    assert lines[1] == "True"


@needs_limits
@pytest.mark.parametrize(
    "rect",
    [
        pytest.param((-180.0, 0.0, 180.0, 0.0, 32), id="world-row-level-32"),
        pytest.param((0.0, -90.0, 0.0, 90.0, 32), id="world-column-level-32"),
        pytest.param((0.0, 0.0, 1e5, 1e5, 32), id="both-axes-level-32"),
    ],
)
def test_walk_that_cannot_fit_fails_at_once(rect):
    # Each yields billions of codes (or axes of billions): refused at once
    # under a 2 GB address-space limit, saying how many codes and bytes were
    # asked for and how many bytes were left.
    lines = child(
        f"""
        import resource, time, quadrel
        resource.setrlimit(resource.RLIMIT_AS, (2 << 30, 2 << 30))
        start = time.monotonic()
        try:
            quadrel.QuadrelRegion.from_rectangle(*{rect!r})
            print("built")
        except MemoryError as e:
            print(time.monotonic() - start)
            print(e)
        """
    )
    assert lines[0] != "built"
    assert float(lines[0]) < 1.0
    match = SHORTAGE.match(lines[1])
    assert match, lines[1]
    count, asked, left = int(match[1]), float(match[2]), float(match[3])
    assert count >= 10**8
    assert asked > left
    assert left < 2 << 30


# The address space taken before the call leaves `room` bytes under the
# limit; the ballast is reserved, never touched.
BALLAST = """
import mmap, resource
with open("/proc/self/status") as f:
    used = next(int(l.split()[1]) for l in f if l.startswith("VmSize:")) * 1024
limit = used + (1536 << 20)
resource.setrlimit(resource.RLIMIT_AS, (limit, limit))
ballast = mmap.mmap(-1, 1024 << 20)
room = limit - used - (1024 << 20)
"""


@needs_limits
@pytest.mark.parametrize(
    "make, use",
    [
        # A row of 74 million level-32 codes: the codes and the axis beside
        # them need about 1.5 GB.
        pytest.param("None", "quadrel.QuadrelRegion.from_rectangle(0.0, 0.0, 10.0, 0.0, 32)", id="walk"),
        # 13.6 million codes held as runs, exported one object each.
        pytest.param(
            "quadrel.QuadrelRegion.from_rectangle(0.0, 0.0, 0.0005, 0.0005, 32)", "r.to_strings()", id="to_strings"
        ),
        pytest.param(
            "quadrel.QuadrelRegion.from_rectangle(0.0, 0.0, 0.0005, 0.0005, 32)", "r.to_coordinates()",
            id="to_coordinates",
        ),
        pytest.param("quadrel.QuadrelRegion.from_rectangle(0.0, 0.0, 0.0005, 0.0005, 32)", "r.codes", id="codes"),
    ],
)
def test_memory_in_use_counts(make, use):
    # 1.5 GB of address space left, of which 1 GB is taken by a ballast: a
    # request that the limit alone would admit is refused at once, and the
    # message says how many bytes were left (the room, not the limit).
    lines = child(
        BALLAST
        + f"""
import time, quadrel
r = {make}
start = time.monotonic()
try:
    {use}
    print("built")
except MemoryError as e:
    print(time.monotonic() - start)
    print(e)
print(room)
"""
    )
    assert lines[0] != "built"
    assert float(lines[0]) < 1.0
    match = SHORTAGE.match(lines[1])
    assert match, lines[1]
    asked, left, room = float(match[2]), float(match[3]), int(lines[2])
    assert left < asked
    assert left <= room + (16 << 20)


@needs_limits
def test_small_work_still_runs_under_a_tight_limit():
    # Below a few megabytes nothing is refused by the check: the limit
    # itself decides.
    lines = child(
        BALLAST
        + """
import quadrel
r = quadrel.QuadrelRegion.from_rectangle(116.0, 39.0, 116.01, 39.01, 21)
print(r.size(), len(r.to_strings()), len(r.codes))
"""
    )
    size = QuadrelRegion.from_rectangle(116.0, 39.0, 116.01, 39.01, 21).size()
    assert size > 1000
    assert lines == [f"{size} {size} {size}"]


# --------------------------------------------------------------------------
# Interrupts in the late phases
# --------------------------------------------------------------------------

INTERRUPT_BUDGET = 10.0 if SANITIZED else 1.0


@needs_limits
@pytest.mark.skipif(not hasattr(signal, "setitimer"), reason="needs interval timers")
@pytest.mark.parametrize(
    "rect, fraction",
    [
        # 75 million samples wrapping round the degree field: few codes.
        pytest.param((-2e7, 0.0, 2e7, 0.0, 10), 0.4, id="wrapping-row"),
        # 22 million level-32 codes across the wrap at 256 degrees: the
        # codes are merged as they come, then spread, then written out.
        pytest.param((254.5, 0.0, 257.5, 0.0, 32), 0.3, id="level-32-row"),
    ],
)
def test_long_walk_answers_interrupts_at_once(rect, fraction):
    # The walk is timed whole (the faster of two runs), then interrupted by
    # a timer early enough that a machine busy with other work cannot let it
    # finish first. The interrupt is answered within the budget, and the
    # walk runs again afterwards. (How late an interrupt could be answered
    # in every phase is measured by the test below.)
    lines = child(
        f"""
        import resource, signal, time, quadrel
        resource.setrlimit(resource.RLIMIT_AS, (3 << 30, 3 << 30))
        rect = {rect!r}
        whole = []
        for _ in range(2):
            start = time.monotonic()
            size = quadrel.QuadrelRegion.from_rectangle(*rect).size()
            whole.append(time.monotonic() - start)

        # From the handler's run to the answer, in the CPU time of the
        # thread, which other work sharing the machine does not stretch.
        def stop(signum, frame):
            global fired
            fired = time.thread_time()
            raise KeyboardInterrupt

        signal.signal(signal.SIGALRM, stop)
        signal.setitimer(signal.ITIMER_REAL, min(whole) * {fraction})
        try:
            quadrel.QuadrelRegion.from_rectangle(*rect)
            signal.setitimer(signal.ITIMER_REAL, 0)
            print("finished", min(whole))
        except KeyboardInterrupt:
            print("interrupted", time.thread_time() - fired)
        print(quadrel.QuadrelRegion.from_rectangle(*rect).size() == size)
        """,
        timeout=300,
    )
    verdict, seconds = lines[0].split()
    assert verdict == "interrupted"
    assert float(seconds) < INTERRUPT_BUDGET
    assert lines[1] == "True"


@needs_limits
@pytest.mark.skipif(not hasattr(signal, "setitimer"), reason="needs interval timers")
@pytest.mark.parametrize(
    "rect",
    [
        # 450 million samples wrapping round the degree field; one code per
        # sample kept until the end would be 1.8 GB sorted in passes of
        # seconds each.
        pytest.param((-6e7, 0.0, 6e7, 0.0, 10), id="wrapping-row"),
        pytest.param((254.5, 0.0, 257.5, 0.0, 32), id="level-32-row"),
    ],
)
def test_walk_runs_signal_handlers_throughout(rect):
    # A timer fires every 50 ms while the walk runs; its handler (which lets
    # the walk go on) runs whenever the walk polls. The longest stretch
    # without a handler run, from the start of the call to its end, is how
    # late an interrupt could be answered anywhere in the walk.
    lines = child(
        f"""
        import resource, signal, time, quadrel
        resource.setrlimit(resource.RLIMIT_AS, (3 << 30, 3 << 30))
        ticks = []
        signal.signal(signal.SIGALRM, lambda signum, frame: ticks.append(time.monotonic()))
        start = time.monotonic()
        signal.setitimer(signal.ITIMER_REAL, 0.05, 0.05)
        r = quadrel.QuadrelRegion.from_rectangle(*{rect!r})
        end = time.monotonic()
        signal.setitimer(signal.ITIMER_REAL, 0)
        points = [start] + ticks + [end]
        print(max(b - a for a, b in zip(points, points[1:])), end - start, r.size())
        """,
        timeout=300,
    )
    gap, whole, size = lines[0].split()
    assert int(size) > 0
    # Against the walk's own length (seconds), which a busy machine
    # stretches as it stretches the gaps.
    assert float(gap) < float(whole) / 3
