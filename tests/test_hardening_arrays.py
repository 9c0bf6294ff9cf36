"""Array exports and builders (quadrel_numpy) and GeoJSON (quadrel_io)
state their cost before they allocate, and stay interruptible throughout.

Each case runs in a child interpreter. With no address-space limit, work
far larger than this machine's memory is refused within a second with a
MemoryError naming the sizes; under an address-space limit, so is work of
a few gigabytes. Long exports and builders run signal handlers every few
milliseconds from start to end, so Ctrl-C is answered within a second.
"""

import re
import signal

import pytest

from support import SANITIZED, run_python

needs_limits = pytest.mark.skipif(
    SANITIZED, reason="the sanitizer reserves far more address space than the limits allow"
)

# "N <what> need about B bytes, more than the A bytes this process can still get"
SHORTAGE = re.compile(r"^(\d+) .* need about ([0-9.e+]+) bytes, more than the ([0-9.e+]+) bytes this process can still get$")

# Regions that are cheap to build: 1.3 billion codes (10 x 10 degrees) and
# 21 billion codes (40 x 40 degrees) at level 21, and 13 million (1 x 1);
# 10 x 10 degrees at level 22, whose merged outline is 324 million squares.
BILLION = "quadrel.QuadrelRegion.from_rectangle(110.0, 30.0, 120.0, 40.0, 21)"
HUGE = "quadrel.QuadrelRegion.from_rectangle(100.0, 20.0, 140.0, 60.0, 21)"
MILLIONS = "quadrel.QuadrelRegion.from_rectangle(116.0, 39.0, 117.0, 40.0, 21)"
SEPARATE_SQUARES = "quadrel.QuadrelRegion.from_rectangle(110.0, 30.0, 120.0, 40.0, 22)"
BROADCAST = "np.broadcast_to(np.{dtype}({value}), ({count},))"


def refusal(setup, call, limit=None):
    """Runs `call` after `setup` in a child; returns (seconds, message) of
    the MemoryError it must raise."""
    out, _ = run_python(
        f"""
        import resource, time
        import numpy as np
        import quadrel, quadrel_io, quadrel_numpy as qn
        limit = {limit!r}
        if limit:
            resource.setrlimit(resource.RLIMIT_AS, (limit, limit))
        r = {setup}
        start = time.monotonic()
        try:
            {call}
            print("built")
        except MemoryError as e:
            print(time.monotonic() - start)
            print(e)
        """,
        timeout=300,
    )
    lines = out.splitlines()
    assert lines[0] != "built", call
    return float(lines[0]), lines[1]


CASES = {
    "region_codes": (HUGE, "qn.region_codes(r)", 20736144000),
    "region_coordinates": (HUGE, "qn.region_coordinates(r)", 20736144000),
    "region_from_codes": ("None", "qn.region_from_codes(" + BROADCAST.format(dtype="uint64", value=5, count=10**10)
                          + ", 21)", 10**10),
    "region_from_codes, signed": ("None", "qn.region_from_codes(" + BROADCAST.format(dtype="int64", value=-5,
                                                                                     count=10**10)
                                  + ", 21, signed=True)", 10**10),
    "region_from_points": ("None", "qn.region_from_points(" + BROADCAST.format(dtype="float64", value=1.0,
                                                                               count=10**10) + ", 2.0, 21)", 10**10),
    "to_geojson": (BILLION, "quadrel_io.to_geojson(r)", 1296036000),
    # A merged outline costs what its pieces give, not what its cells
    # number: at level 22 the last 0.0002 second of each odd second keeps
    # 2-second squares apart, 18,000 x 18,000 of them in 10 x 10 degrees.
    "to_geojson, merged": (SEPARATE_SQUARES, "quadrel_io.to_geojson(r, merge=True)", 324234030),
    "neighbors": ("None", "qn.neighbors(" + BROADCAST.format(dtype="uint64", value=0, count=10**10) + ", 21)",
                  10**10),
    "to_string": ("None", "qn.to_string(" + BROADCAST.format(dtype="uint64", value=0, count=10**10) + ", 21)",
                  10**10),
}


# "At once": before any work per code or per piece of the result. The
# sanitized debug build counts a merged outline's pieces several times
# slower (about 1.3 s for the 324 million squares, 0.4 s in a release
# build), still far from the minutes that drawing them would take.
AT_ONCE = 5.0 if SANITIZED else 1.0


@pytest.mark.parametrize("name", CASES)
def test_work_beyond_the_machine_is_refused_at_once(name):
    setup, call, count = CASES[name]
    seconds, message = refusal(setup, call)
    assert seconds < AT_ONCE
    match = SHORTAGE.match(message)
    assert match, message
    assert int(match[1]) == count
    assert float(match[2]) > float(match[3])


LIMITED = {
    # The audit's sizes, which fit this machine but not a 6 GB address space.
    "to_geojson of 13 million cells": (MILLIONS, "quadrel_io.to_geojson(r)"),
    "to_geojson, merged, of 29 million squares": ("quadrel.QuadrelRegion.from_rectangle(116.0, 39.0, 119.0, 42.0, 22)",
                                                  "quadrel_io.to_geojson(r, merge=True)"),
    "region_codes of 1.3 billion codes": (BILLION, "qn.region_codes(r)"),
    "region_coordinates of 1.3 billion codes": (BILLION, "qn.region_coordinates(r)"),
    "region_from_codes of 2 billion codes": ("None", "qn.region_from_codes("
                                             + BROADCAST.format(dtype="uint64", value=5, count=2 * 10**9) + ", 21)"),
    "region_from_points of 2 billion points": ("None", "qn.region_from_points("
                                               + BROADCAST.format(dtype="float64", value=1.0, count=2 * 10**9)
                                               + ", 2.0, 21)"),
}


@needs_limits
@pytest.mark.parametrize("name", LIMITED)
def test_work_beyond_an_address_space_limit_is_refused_at_once(name):
    setup, call = LIMITED[name]
    seconds, message = refusal(setup, call, limit=6 << 30)
    assert seconds < AT_ONCE
    assert SHORTAGE.match(message), message


def test_small_results_are_not_checked_against_the_budget():
    # Below a few megabytes nothing is refused by the check.
    out, _ = run_python(
        """
        import resource
        import quadrel_numpy as qn
        resource.setrlimit(resource.RLIMIT_AS, (resource.getrlimit(resource.RLIMIT_AS)[0],) * 2)
        print(qn.get_code([1.0] * 1000, 2.0, 21).size, qn.neighbors([0] * 100, 21).shape)
        """
    )
    assert out.strip() == "1000 (100, 8)"


# ---------------------------------------------------------------------------
# Interrupts

INTERRUPT_BUDGET = 10.0 if SANITIZED else 1.0

# Each case's work grows with n (1, 2, 4, 8): the child doubles n until the
# call lasts long enough to tell (see below).
BROADCAST_N = "np.broadcast_to(np.{dtype}({value}), ({count} * n,))"
RANDOM_REGION = "qn.region_from_codes(np.random.default_rng(1).integers(0, 2**63, 2 * 10**7 * n, dtype=np.uint64), 32)"

LONG = {
    # 1e8 codes of level 9 as text, with a scalar level: the width comes
    # from the one level, not from the broadcast levels of every code.
    "to_string": ("None", "qn.to_string(" + BROADCAST_N.format(dtype="uint64", value=7, count=10**8) + ", 9)"),
    "from_string": ("np.broadcast_to(np.array('G012301230-0123'), (10**7 * n,))", "qn.from_string(r)"),
    "region_codes": ("quadrel.QuadrelRegion.from_rectangle(110.0, 30.0, 110.0 + 3.0 * n, 33.0, 21)",
                     "qn.region_codes(r)"),
    "region_coordinates": ("quadrel.QuadrelRegion.from_rectangle(110.0, 30.0, 110.0 + 2.0 * n, 32.0, 21)",
                           "qn.region_coordinates(r)"),
    # The builders poll while they copy, sort and build the code set.
    "region_from_codes": ("np.arange(10**8 * n, dtype=np.uint64)[::-1] * np.uint64(2654435761)",
                          "qn.region_from_codes(r, 21)"),
    "region_from_points": ("np.linspace(0, 10, 10**8 * n)", "qn.region_from_points(r, 1.0, 32)"),
    # Many probes of a large region: gathered, sorted and walked in blocks.
    "region_contains, walked": ("(qn.region_from_codes(np.random.default_rng(1).integers(0, 2**63, 10**6, dtype=np.uint64),"
                                " 32), np.random.default_rng(2).integers(0, 2**63, 3 * 10**7 * n, dtype=np.uint64))",
                                "qn.region_contains(*r)"),
    # Byte forms of 20 million scattered codes: written and read piece by
    # piece, polling between pieces.
    "to_bytes": (RANDOM_REGION, "quadrel_io.to_bytes(r)"),
    "from_bytes": ("quadrel_io.to_bytes(" + RANDOM_REGION + ")", "quadrel_io.from_bytes(r)"),
    # 130,000 squares of two seconds: the outline polls while it lays out,
    # sorts and chains, and while it makes the Python lists. One stretch
    # of it goes without a handler run for about 0.37 of the call, on any
    # size (0.23 s of 0.61 s at 260,000 squares): it may take half.
    "to_geojson, merged": ("quadrel.QuadrelRegion.from_rectangle(116.0, 39.0, 116.0 + 0.2 * n, 39.2, 22)",
                           "quadrel_io.to_geojson(r, merge=True)", 1 / 2),
    # 1e8 cells' bounds into zero-stride outputs, in no memory.
    "cell_bounds": ("tuple(np.lib.stride_tricks.as_strided(np.zeros(1), shape=(10**8 * n,), strides=(0,),"
                    " writeable=True) for _ in range(4))",
                    "qn.cell_bounds(" + BROADCAST_N.format(dtype="uint64", value=0, count=10**8) + ", 21, out=r)"),
    "neighbors": ("None", "qn.neighbors(" + BROADCAST_N.format(dtype="uint64", value=0, count=10**7) + ", 21)"),
}

# The call must last this long for its gaps to tell; shorter, its work is
# doubled (up to 4 times the first size, a few GB for the array exports).
# The longest gap between two handler runs (or the call's ends) must stay
# under a third of the call's own length (or the share a case names),
# however quick or busy the machine: a phase that never polled, or polled
# only at its end, would leave a gap of most of the call. On an idle
# machine the gaps are about the timer's period.
LONG_ENOUGH, TICK, MOST_DOUBLINGS = 0.3, 0.01, 2


@pytest.mark.skipif(not hasattr(signal, "setitimer"), reason="needs interval timers")
@pytest.mark.parametrize("setup, call, share", [(case + (1 / 3,))[:3] for case in LONG.values()], ids=list(LONG))
def test_long_exports_and_builders_run_signal_handlers_throughout(setup, call, share):
    # A timer fires every TICK; its handler (which lets the work go on)
    # runs whenever the work polls. The longest stretch without a handler
    # run, from the start of the call to its end, is how late Ctrl-C could
    # be answered anywhere in it.
    out, _ = run_python(
        f"""
        import signal, time
        import numpy as np
        import quadrel, quadrel_io, quadrel_numpy as qn
        ticks = []
        signal.signal(signal.SIGALRM, lambda signum, frame: ticks.append(time.monotonic()))
        n = 1
        while True:
            r = {setup}
            ticks.clear()
            start = time.monotonic()
            signal.setitimer(signal.ITIMER_REAL, {TICK}, {TICK})
            result = {call}
            end = time.monotonic()
            signal.setitimer(signal.ITIMER_REAL, 0)
            del result, r
            if end - start >= {LONG_ENOUGH} or n == {2 ** MOST_DOUBLINGS}:
                break
            n *= 2
        points = [start] + ticks + [end]
        print(max(b - a for a, b in zip(points, points[1:])), end - start, n)
        """,
        timeout=300,
    )
    gap, whole, n = out.split()
    gap, whole = float(gap), float(whole)
    if whole < 10 * TICK:
        pytest.skip(f"{whole:.3f} s at {n} times the first size: too quick a machine to tell")
    assert gap < whole * share, f"{call}: {gap:.3f} s without a handler run in {whole:.2f} s (n = {n})"


def test_to_string_with_a_scalar_level_answers_ctrl_c_at_once():
    # Ctrl-C while 50 million codes are turned into text (2 GB of result,
    # seconds of work: 200 million asked for 8 GB, which a machine that other
    # work shares may not have): answered within the budget of its arrival,
    # wherever the work is then.
    out, _ = run_python(
        """
        import _thread, signal, threading, time
        import numpy as np
        import quadrel_numpy as qn
        signal.signal(signal.SIGINT, signal.default_int_handler)
        codes = np.broadcast_to(np.uint64(7), (5 * 10**7,))
        # Timed in the main thread's CPU time, which other work sharing
        # the machine does not stretch.
        main = time.pthread_getcpuclockid(threading.main_thread().ident)
        fired = []
        def interrupt():
            fired.append(time.clock_gettime(main))
            _thread.interrupt_main()
        timer = threading.Timer(0.3, interrupt)
        timer.start()
        try:
            qn.to_string(codes, 9)
            print("finished")
        except KeyboardInterrupt:
            print(time.thread_time() - fired[0])
        """,
        timeout=300,
    )
    assert out.strip() != "finished"
    assert float(out) < INTERRUPT_BUDGET
