"""The call frame under Python code that runs in the middle of a call:
exports that signal handlers and collections can observe, the length of a
sequence argument that raises something other than an ordinary failure,
the report written before AbortException, and the native memory of regions
as tracemalloc shows it."""

import json
import pickle
import random
import re
import subprocess
import sys
import textwrap
import tracemalloc
from pathlib import Path

import numpy as np
import pytest

import quadrel_io
import quadrel_numpy
from quadrel import QuadrelRegion
from support import SANITIZED, Flaky, raises_abort, raises_exactly, region, run_python

ROOT = Path(__file__).resolve().parents[1]

# --------------------------------------------------------------------------
# Exports observed while they are filled
# --------------------------------------------------------------------------

# Large enough for the fill to poll for signals (and so run handlers and a
# pending collection) before the last item.
EXPORT_SIZE = 2**20 + 2**19

# The child builds a region and exports it while Python code looks at every
# list of the export's size and every large set that the collector knows of:
# reading an unfilled slot of a list would crash the child, and no set may be
# seen half built.
EXPORT_CHILD = """
import gc, json, signal
from quadrel import QuadrelRegion, decode_by_mortix, to_string

N = {size}
codes = range(0, 4 * N, 4)
r = QuadrelRegion.from_codes(codes, 12)
inside = False
during = partial = 0

def watch(*_):
    global during, partial
    during += inside
    for o in gc.get_objects():
        if type(o) is list and len(o) == N:
            partial += any(item is None for item in o)
        elif type(o) is set and 1000 < len(o) < N:
            partial += 1

{trigger}
inside = True
result = {export}
inside = False
signal.signal(signal.SIGALRM, signal.SIG_IGN)
signal.setitimer(signal.ITIMER_REAL, 0)
gc.callbacks.clear()

assert partial == 0, "a half-built export was seen"
if type(result) is set:
    assert result == set(codes)
else:
    assert type(result) is list and len(result) == N
    ends = [result[0], result[N // 2], result[-1]]
    want = [codes[0], codes[N // 2], codes[-1]]
    if "{export}".endswith("to_strings()"):
        assert ends == [to_string(c, 12) for c in want]
    else:
        assert ends == [decode_by_mortix(c) for c in want]
print(json.dumps({{"during": during}}))
"""

# Python code that runs while the export fills its container.
TRIGGERS = {
    # a collection falls due while the items are made (tuples are tracked
    # objects) and runs, with gc.callbacks, at the next poll
    "gc-callback": "gc.set_threshold(100)\ngc.callbacks.append(lambda phase, info: phase == 'stop' and watch())",
    # a timer signal pending at every poll (one-shot, armed again after each
    # look, so that handlers never nest)
    "sigalrm": "def alarm(*_):\n    watch()\n    signal.setitimer(signal.ITIMER_REAL, 0.0005)\n"
               "signal.signal(signal.SIGALRM, alarm)\nsignal.setitimer(signal.ITIMER_REAL, 0.0005)",
}


@pytest.mark.parametrize(
    "export, trigger",
    [
        pytest.param("r.to_coordinates()", "gc-callback", id="to_coordinates-gc-callback"),
        pytest.param("r.to_coordinates()", "sigalrm", id="to_coordinates-sigalrm"),
        pytest.param("r.to_strings()", "sigalrm", id="to_strings-sigalrm"),
        pytest.param("r.codes", "sigalrm", id="codes-sigalrm"),
    ],
)
def test_export_is_unseen_until_filled(export, trigger):
    source = EXPORT_CHILD.format(size=EXPORT_SIZE, export=export, trigger=TRIGGERS[trigger])
    out, _ = run_python(source, timeout=300)
    if trigger == "sigalrm":
        assert json.loads(out)["during"] > 0, "no handler ran during the export"


# --------------------------------------------------------------------------
# The length of a sequence argument
# --------------------------------------------------------------------------

class Stop(BaseException):
    """A BaseException of the program's own, like the interpreter's."""


# What __len__ raises, and whether the conversion lets it through: ordinary
# failures (Exception) only spoil a size hint and are ignored; the others ask
# the program to stop and must reach the caller.
LENGTH_FAILURES = [
    pytest.param(KeyboardInterrupt(), True, id="KeyboardInterrupt"),
    pytest.param(SystemExit(3), True, id="SystemExit"),
    pytest.param(GeneratorExit(), True, id="GeneratorExit"),
    pytest.param(Stop("own"), True, id="own-BaseException"),
    pytest.param(RuntimeError("no length"), False, id="RuntimeError"),
    pytest.param(TypeError("no length"), False, id="TypeError"),
    pytest.param(OverflowError("too long"), False, id="OverflowError"),
    pytest.param(MemoryError(), False, id="MemoryError"),
    pytest.param(ZeroDivisionError("zd"), False, id="ZeroDivisionError"),
]

# The two sequence parameters: a call taking the sequence, its items, and
# what the result must hold.
SEQUENCE_CALLS = [
    pytest.param(lambda seq: QuadrelRegion.from_codes(seq, 9).codes, [3, 1, 2], {1, 2, 3}, id="codes"),
    pytest.param(lambda seq: QuadrelRegion.from_polygon(seq, 9).size(), [(0.0, 0.0), (0.5, 0.5)],
                 QuadrelRegion.from_polygon([(0.0, 0.0), (0.5, 0.5)], 9).size(), id="points"),
]


@pytest.mark.parametrize("exc, propagates", LENGTH_FAILURES)
@pytest.mark.parametrize("call, items, expected", SEQUENCE_CALLS)
def test_length_failure(call, items, expected, exc, propagates):
    seq = Flaky(items, None, None, length_exc=exc)
    if propagates:
        with pytest.raises(BaseException) as info:
            call(seq)
        assert info.value is exc
        assert seq.visited == []  # stopped before any item
    else:
        assert call(seq) == expected


@pytest.mark.skipif(SANITIZED, reason="the sanitizer reserves far more address space than the limit allows")
def test_a_buffer_that_cannot_be_had_is_a_memory_error_with_what_is_left():
    # 300,000 points take 4.8 MB in the call's own buffer, below the size
    # taken without asking; with 1 MB of address space left the buffer
    # cannot be had, and the MemoryError says how little is left instead of
    # nothing.
    out, _ = run_python(
        """
        import resource
        from quadrel import QuadrelRegion
        points = [(0.0, 0.0)] * 300000
        with open("/proc/self/status") as f:
            used = next(int(l.split()[1]) for l in f if l.startswith("VmSize:")) * 1024
        resource.setrlimit(resource.RLIMIT_AS, (used + (1 << 20), used + (1 << 20)))
        try:
            QuadrelRegion.from_polygon(points, 21)
            print("built")
        except MemoryError as e:
            print(e)
        """
    )
    assert re.fullmatch(r"a buffer of this call could not be had: about \S+ bytes are left to this process\n", out), out
    left = float(out.split("about ")[1].split()[0])
    assert 0 <= left <= 1 << 20


# --------------------------------------------------------------------------
# The report of an internal failure
# --------------------------------------------------------------------------

MISMATCH = "Cannot compute union of regions with different levels"
REPORT = re.compile(r"quadrel: (?P<message>.+) \(at (?P<file>[^:]+):(?P<line>\d+), in (?P<function>.+)\)\n")


def mismatch():
    return raises_abort(lambda: region(10, [1]).union(region(11, [1])))


def test_report_goes_through_sys_stderr(capsys):
    exc = mismatch()
    assert str(exc) == MISMATCH
    captured = capsys.readouterr()
    match = REPORT.fullmatch(captured.err)
    assert match, captured.err
    assert match["message"] == MISMATCH
    # Named from the project root, and really there.
    path = Path(match["file"])
    assert not path.is_absolute() and path.parts[0] == "src", path
    lines = (ROOT / path).read_text().splitlines()
    assert 1 <= int(match["line"]) <= len(lines)


class FailingStream:
    def __init__(self, exc):
        self.exc = exc

    def write(self, text):
        raise self.exc


@pytest.mark.parametrize(
    "stream",
    [
        pytest.param(None, id="None"),
        pytest.param(object(), id="no-write"),
        pytest.param(FailingStream(OSError("disk full")), id="write-raises"),
        pytest.param(FailingStream(KeyboardInterrupt()), id="write-interrupted"),
    ],
)
def test_unwritable_report_is_dropped(stream, monkeypatch):
    monkeypatch.setattr(sys, "stderr", stream)
    exc = mismatch()
    assert str(exc) == MISMATCH and exc.__context__ is None


def test_report_can_be_silenced_in_a_child():
    # Nothing reaches the process's own standard error when sys.stderr is
    # redirected; the redirection gets one report per failure.
    source = """
        import io, sys
        from quadrel import QuadrelRegion
        sys.stderr = caught = io.StringIO()
        a, b = QuadrelRegion.from_codes([1], 10), QuadrelRegion.from_codes([1], 11)
        for _ in range(3):
            try:
                a.union(b)
            except BaseException:
                pass
        sys.stderr = sys.__stderr__
        print(caught.getvalue(), end="")
    """
    done = subprocess.run([sys.executable, "-c", textwrap.dedent(source)],
                          capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    assert done.stderr == ""
    reports = done.stdout.splitlines(keepends=True)
    assert len(reports) == 3
    assert all(REPORT.fullmatch(r)["message"] == MISMATCH for r in reports)


# --------------------------------------------------------------------------
# Native memory in tracemalloc
# --------------------------------------------------------------------------

# The domain of the traces of regions (the bytes "quad").
DOMAIN = 0x71756164
# Distinct random 64-bit codes cannot take less than 8 bytes each; the code
# set's blocks and index add a little (up to about 10 per code when single
# insertions leave blocks partly full).
LEAST_PER_CODE, MOST_PER_CODE = 8, 14


@pytest.fixture
def tracing():
    tracemalloc.start()
    yield
    tracemalloc.stop()


def region_traces():
    snapshot = tracemalloc.take_snapshot().filter_traces([tracemalloc.DomainFilter(True, DOMAIN)])
    return snapshot.statistics("lineno")


def traced_in_domain():
    return sum(stat.size for stat in region_traces())


# Distinct codes spread over 64 bits, made once (not while tracing).
CODES = [3 * c for c in random.Random(5).sample(range(2**62), 100_000)]


def built_by_add_code(codes):
    r = QuadrelRegion(32)
    for c in codes:
        r.add_code(c)
    return r


def built_by_setter(codes):
    r = QuadrelRegion(32)
    r.codes = set(codes)
    return r


def built_by_union(codes):
    half = len(codes) // 2
    return QuadrelRegion.from_codes(codes[:half], 32).union(QuadrelRegion.from_codes(codes[half:], 32))


# Every way a region with codes comes to exist.
BUILDERS = [
    pytest.param(lambda codes: QuadrelRegion.from_codes(codes, 32), id="from_codes"),
    pytest.param(built_by_add_code, id="add_code"),
    pytest.param(built_by_setter, id="codes-setter"),
    pytest.param(built_by_union, id="union"),
    pytest.param(lambda codes: quadrel_numpy.region_from_codes(np.array(codes, dtype=np.uint64), 32), id="numpy"),
    pytest.param(lambda codes: quadrel_io.from_bytes(quadrel_io.to_bytes(QuadrelRegion.from_codes(codes, 32))),
                 id="from_bytes"),
    pytest.param(lambda codes: pickle.loads(pickle.dumps(QuadrelRegion.from_codes(codes, 32))), id="pickle"),
]


@pytest.mark.parametrize("build", BUILDERS)
def test_region_memory_is_traced(build, tracing):
    codes = CODES
    before = tracemalloc.get_traced_memory()[0]
    r = build(codes)
    grown = tracemalloc.get_traced_memory()[0] - before
    assert r.size() == len(codes)
    assert LEAST_PER_CODE * len(codes) <= traced_in_domain() <= MOST_PER_CODE * len(codes)
    assert LEAST_PER_CODE * len(codes) <= grown <= MOST_PER_CODE * len(codes) + 2**16
    del r
    assert traced_in_domain() == 0
    assert tracemalloc.get_traced_memory()[0] - before < 2**16


def test_trace_names_the_line_that_built_the_region(tracing):
    line = sys._getframe().f_lineno + 1
    r = QuadrelRegion.from_codes(CODES, 32)
    (stat,) = region_traces()
    frame = stat.traceback[0]
    assert (frame.filename, frame.lineno) == (__file__, line)
    assert stat.count == 1 and stat.size >= LEAST_PER_CODE * r.size()


def test_changes_are_traced(tracing):
    codes = CODES[:60_000]
    r = QuadrelRegion.from_codes(codes[:20_000], 32)
    small = traced_in_domain()
    for c in codes[20_000:]:
        r.add_code(c)
    large = traced_in_domain()
    assert LEAST_PER_CODE * 60_000 <= large <= MOST_PER_CODE * 60_000 and large > 2 * small
    r.level = 5  # a write that moves no code leaves the trace as it is
    assert traced_in_domain() == large
    r.codes = set()
    assert traced_in_domain() == 0
    r.codes = set(codes[:1000])
    assert LEAST_PER_CODE * 1000 <= traced_in_domain() <= MOST_PER_CODE * 1000 + 2**12


def test_regions_outliving_tracing():
    made_before = QuadrelRegion.from_codes(CODES[:10_000], 32)
    tracemalloc.start()
    try:
        made_during = QuadrelRegion.from_codes(CODES[10_000:20_000], 32)
        assert traced_in_domain() >= LEAST_PER_CODE * 10_000  # the new one only
        assert traced_in_domain() <= MOST_PER_CODE * 10_000
        del made_before  # never traced: nothing to take away
        assert traced_in_domain() >= LEAST_PER_CODE * 10_000
    finally:
        tracemalloc.stop()
    made_during.add_code(1)
    del made_during
    tracemalloc.start()
    try:
        assert traced_in_domain() == 0
    finally:
        tracemalloc.stop()


def test_failed_change_keeps_trace(tracing):
    r = QuadrelRegion.from_codes(CODES[:10_000], 32)
    traced = traced_in_domain()
    with raises_exactly(TypeError, prefix="argument 'codes': "):
        r.codes = [1, 2]
    with pytest.raises(OverflowError):
        r.add_code(-1)
    assert traced_in_domain() == traced
