"""Long covers, index builds and labels stop on Ctrl-C, and a cover whose
result cannot fit is refused before it is built.

Interrupts: the call runs while a timer thread interrupts the main thread
the way Ctrl-C does (Python's default SIGINT handler installed by the test
itself); the KeyboardInterrupt must come well within a second of it, and
the work runs without the interpreter lock meanwhile (the timer thread gets
to run). Memory: in a child interpreter under an address-space limit, the
cover of a long line at level 32 (hundreds of millions of cells) is refused
with MemoryError naming its size, and the process's memory hardly grows.
"""

import threading
import time

import pytest

np = pytest.importorskip("numpy")
pytest.importorskip("shapely")

import quadrel_geo  # noqa: E402
from shapely.geometry import LineString, box  # noqa: E402
from support import SANITIZED, CtrlC, run_python  # noqa: E402

BUDGET = 10.0 if SANITIZED else 1.0
DELAY = 0.3



def _label_huge():
    # A billion points by zero strides, in no memory.
    index = quadrel_geo.ZoneIndex([box(0, 0, 1, 1), box(0.5, 0.5, 2, 2)])
    points = np.lib.stride_tricks.as_strided(np.full(1, 0.75), shape=(10**9,), strides=(0,))
    out = np.lib.stride_tricks.as_strided(np.zeros(1, np.uint64), shape=(10**9,), strides=(0,), writeable=True)
    index._table.label(points, points, out)


LONG_CALLS = {
    # tens of millions of boundary and minute-60 cells
    "cover": lambda: quadrel_geo.cover(box(0.0, 0.0, 10.0, 10.0), 27, mode="intersects"),
    # a bound of tens of gigabytes, a count through 4e8 cells (or, where
    # that much memory is free, the cover itself)
    "cover counted first": lambda: quadrel_geo.cover(LineString([(0.0, 0.0), (30.0, 20.0)]), 32, mode="intersects"),
    "index build": lambda: quadrel_geo.ZoneIndex([box(0, 0, 80, 80)], level=21),
    "label": _label_huge,
    "query": lambda: quadrel_geo.ZoneIndex([box(0, 0, 1, 1)]).query(
        *[np.lib.stride_tricks.as_strided(np.full(1, 2.0), shape=(10**9,), strides=(0,))] * 2),
}


@pytest.mark.parametrize("name", LONG_CALLS)
def test_long_work_stops_on_ctrl_c(name, default_sigint):
    ticks = []
    stop = threading.Event()

    def tick():  # runs only while the work has released the interpreter lock
        while not stop.wait(0.01):
            ticks.append(time.monotonic())

    ticker = threading.Thread(target=tick)
    ctrl_c = CtrlC(DELAY)
    ticker.start()
    ctrl_c.start()
    try:
        with pytest.raises(KeyboardInterrupt):
            LONG_CALLS[name]()
    finally:
        ctrl_c.cancel()
        stop.set()
        ticker.join()
    late = ctrl_c.late()
    assert late < BUDGET, f"{name}: worked on {late:.2f} s after the interrupt"
    assert len(ticks) >= 5, f"{name}: the other thread ran {len(ticks)} times: the lock was held"


@pytest.mark.skipif(SANITIZED, reason="the sanitizer reserves far more address space than the limit allows")
@pytest.mark.parametrize("geometry, level, mode, room", [
    # About 4e8 cells touched by a line of 30 by 20 degrees at level 32, in
    # 864,000 chunks or more, whose containers alone pass the room: refused
    # at once, without counting.
    pytest.param("LineString([(0.0, 0.0), (30.0, 20.0)])", 32, "intersects", 64, id="line, at once"),
    # Hundreds of millions of boundary and minute-60 cells: the bound does
    # not fit, so the cells are counted, and the count stops at the room.
    pytest.param("box(0.0, 0.0, 10.0, 10.0)", 30, "center", 96, id="square, counted"),
])
def test_a_cover_that_cannot_fit_is_refused_before_it_is_built(geometry, level, mode, room):
    out, _ = run_python(
        f"""
        import resource
        import quadrel_geo
        from shapely.geometry import LineString, box
        with open("/proc/self/status") as f:
            used = next(int(l.split()[1]) for l in f if l.startswith("VmSize:")) * 1024
        limit = used + ({room} << 20)
        resource.setrlimit(resource.RLIMIT_AS, (limit, limit))
        before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
        try:
            quadrel_geo.cover({geometry}, {level}, mode={mode!r})
            print("built")
        except MemoryError as e:
            print(e)
        print((resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - before) * 1024)
        """,
        timeout=300,
    )
    message, grown = out.splitlines()
    assert message.startswith("a cover of at least "), message
    assert "single codes" in message and "bytes this process can still get" in message
    assert int(grown) < 48 << 20


@pytest.mark.skipif(SANITIZED, reason="the sanitizer reserves far more address space than the limit allows")
@pytest.mark.parametrize("geometry, level, mode, room", [
    # Inside blocks whose minute-60 cells alone are tens of gigabytes of
    # codes: refused from their number, before any of them is listed.
    pytest.param("box(-180, -90, 180, 90)", 32, "center", 768, id="world, level 32"),
    pytest.param("box(-180, -90, 180, 90)", 26, "center", 768, id="world, level 26"),
    pytest.param("Point(0, 0).buffer(60, 16)", 32, "intersects", 768, id="60 degree disc"),
    pytest.param("box(-100, -60, 100, 60)", 28, "within", 768, id="within, level 28"),
    # The room the cover's chunks need, but not 8 bytes for each of its
    # 1.2e7 minute-60 cells: built.
    pytest.param("box(-30, -20, 30, 20)", 21, "center", 96, id="fits, built"),
])
def test_a_cover_is_refused_by_its_real_size_before_it_takes_memory(geometry, level, mode, room):
    out, _ = run_python(
        f"""
        import resource
        import quadrel_geo
        from shapely.geometry import Point, box
        geometry = {geometry}
        expected = None
        if {room} == 96:
            expected = quadrel_geo.cover(geometry, {level}, mode={mode!r}).size()
        with open("/proc/self/status") as f:
            used = next(int(l.split()[1]) for l in f if l.startswith("VmSize:")) * 1024
        limit = used + ({room} << 20)
        resource.setrlimit(resource.RLIMIT_AS, (limit, limit))
        before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
        try:
            region = quadrel_geo.cover(geometry, {level}, mode={mode!r})
            print("built", region.size() == expected)
        except MemoryError as e:
            print(repr(e))
        print((resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - before) * 1024)
        """,
        timeout=300,
    )
    message, grown = out.splitlines()
    if room == 96:
        assert message == "built True", message
        assert int(grown) < 64 << 20
        return
    assert message.startswith("MemoryError('a cover of at least "), message
    assert "single codes" in message and "bytes this process can still get" in message
    assert int(grown) < 48 << 20
