"""Regions over arrays (quadrel_numpy) against the methods of QuadrelRegion,
the interpreter lock and region holds during long loops, interrupts, and
QuadrelRegion.from_codes reading integer buffers at once with exactly the
results and errors of reading them item by item."""

import array
import math
import threading
import time

import numpy as np
import pytest
from hypothesis import given
from hypothesis import strategies as st

import quadrel
import quadrel_numpy as qn
from quadrel import QuadrelRegion
from quadrel_numpy import _native
from support import SANITIZED, CtrlC, assert_refcounts_stable, examples, raises_exactly

any_code = st.integers(0, 2**64 - 1)
degrees = st.one_of(st.floats(allow_nan=True, allow_infinity=True), st.floats(-200, 200))


@examples(60)
@given(st.lists(any_code, max_size=60), st.lists(any_code, max_size=30), st.integers(0, 2**64 - 1))
def test_regions_from_codes_and_back(codes, probes, level):
    region = qn.region_from_codes(np.array(codes, dtype=np.uint64), level)
    model = QuadrelRegion.from_codes(codes, level)
    assert region.level == level
    assert region.codes == model.codes
    got = qn.region_codes(region)
    assert got.dtype == np.uint64 and got.tolist() == sorted(set(codes))
    lng, lat = qn.region_coordinates(region)
    assert list(zip(lng.tolist(), lat.tolist())) == model.to_coordinates()
    inside = qn.region_contains(region, np.array(probes + codes, dtype=np.uint64))
    assert inside.dtype == np.bool_
    assert inside.tolist() == [model.contains(c) for c in probes + codes]


@examples(60)
@given(st.lists(st.tuples(degrees, degrees), max_size=50), st.sampled_from([0, 1, 9, 15, 21, 32, 33]),
       st.lists(st.tuples(degrees, degrees), max_size=20))
def test_regions_from_points(points, level, probes):
    # A point with a coordinate that is not finite is in no region (and
    # refused unless nan="skip").
    lng = np.array([p[0] for p in points], dtype=np.float64)
    lat = np.array([p[1] for p in points], dtype=np.float64)
    region = qn.region_from_points(lng, lat, level, nan="skip")
    model = QuadrelRegion(level)
    for x, y in points:
        if math.isfinite(x) and math.isfinite(y):
            model.add_point(x, y)
    assert region.codes == model.codes and region.level == level
    everything = points + probes
    got = qn.region_contains_points(region, [p[0] for p in everything], [p[1] for p in everything], nan="skip")
    assert got.tolist() == [model.contains_point(x, y) and math.isfinite(x) and math.isfinite(y)
                            for x, y in everything]


def test_large_region_in_every_path():
    rng = np.random.default_rng(3)
    codes = rng.integers(0, 2**64 - 1, 300_000, dtype=np.uint64, endpoint=True)
    codes[::11] = codes[1::7][: len(codes[::11])]  # repeats
    region = qn.region_from_codes(codes, 21)
    assert np.array_equal(qn.region_codes(region), np.unique(codes))
    probes = np.concatenate([codes[:1000], rng.integers(0, 2**64 - 1, 1000, dtype=np.uint64)])
    assert qn.region_contains(region, probes).tolist() == [region.contains(int(c)) for c in probes]
    lng = rng.uniform(-180, 180, 100_000)
    lat = rng.uniform(-90, 90, 100_000)
    region = qn.region_from_points(lng, lat, 17)
    assert np.array_equal(qn.region_codes(region), np.unique(qn.get_code(lng, lat, 17)))
    assert qn.region_contains_points(region, lng[:500], lat[:500]).all()


# Many probes of a large region are sorted and answered in one walk over
# its containers, fewer are looked up one by one: 2**15 probes is where the
# walk starts for this region (about 400 containers). Each answer is the
# region's own, whatever the layout of the probes and of the output, and
# through either instruction set for the points.
WALK_REGION_CODES = np.random.default_rng(8).integers(0, 2**64 - 1, 100_000, dtype=np.uint64, endpoint=True)


def _probe_layouts(probes):
    n = len(probes)
    yield "contiguous", probes
    yield "strided", np.repeat(probes, 2)[::2]
    yield "reversed", probes[::-1]
    yield "two dimensions", probes[: n - n % 4].reshape(4, -1)
    yield "fortran order", np.asfortranarray(probes[: n - n % 4].reshape(4, -1))
    yield "unaligned", np.frombuffer(b"\0" + probes.tobytes(), dtype=np.uint64, offset=1)


@pytest.mark.parametrize("count", [2**15 - 1, 2**15, 2**15 + 1, 200_000])
def test_region_contains_either_way(count):
    rng = np.random.default_rng(count)
    region = qn.region_from_codes(WALK_REGION_CODES, 21)
    probes = np.where(rng.random(count) < 0.5, rng.choice(WALK_REGION_CODES, count),
                      rng.integers(0, 2**64 - 1, count, dtype=np.uint64, endpoint=True))
    probes[:3] = [0, 2**64 - 1, WALK_REGION_CODES.max()]
    for name, p in _probe_layouts(probes):
        expected = np.array([region.contains(int(c)) for c in p.ravel()]).reshape(p.shape)
        got = qn.region_contains(region, p)
        assert got.dtype == np.bool_ and got.shape == p.shape, name
        assert np.array_equal(got, expected), name
        out = np.ones(p.shape + (2,), np.bool_)[..., 0]  # a strided output
        assert qn.region_contains(region, p, out=out) is out and np.array_equal(out, expected), name


@pytest.mark.parametrize("isa", [0, 2])
@pytest.mark.parametrize("count", [2**15 - 1, 2**15 + 1])
def test_region_contains_points_either_way(count, isa):
    rng = np.random.default_rng(count)
    lng, lat = rng.uniform(-180, 180, count), rng.uniform(-90, 90, count)
    region = qn.region_from_points(lng[::3], lat[::3], 21)
    _native.use_isa(isa)
    try:
        got = qn.region_contains_points(region, lng, lat)
        strided = qn.region_contains_points(region, np.repeat(lng, 2)[::2], lat)
    finally:
        _native.use_isa(2)
    expected = [region.contains_point(x, y) for x, y in zip(lng.tolist(), lat.tolist())]
    assert got.tolist() == expected and strided.tolist() == expected
    assert got[::3].all()


def test_region_from_codes_of_every_layout():
    # A contiguous array is read where it lies; any other is gathered first.
    codes = np.random.default_rng(9).integers(0, 2**64 - 1, 50_000, dtype=np.uint64, endpoint=True)
    codes[::5] = codes[1::5]  # repeats
    expected = np.unique(codes)
    for name, c in _probe_layouts(codes):
        region = qn.region_from_codes(c, 21)
        assert np.array_equal(qn.region_codes(region), expected), name
        assert region.codes == QuadrelRegion.from_codes(c.ravel().tolist(), 21).codes, name


def test_shapes_and_broadcasting():
    region = QuadrelRegion.from_codes([1, 3, 5], 7)
    assert qn.region_contains(region, [[1, 2], [3, 4]]).tolist() == [[True, False], [True, False]]
    assert qn.region_contains(region, 5).shape == ()
    assert qn.region_from_codes(np.arange(6).reshape(2, 3)[:, ::2], 7).codes == {0, 2, 3, 5}
    r = qn.region_from_points(np.array([[116.0], [116.5]]), [39.0, 40.0], 9)
    assert r.size() == 2  # two columns of one-degree cells
    assert qn.region_contains_points(r, 116.5, [39.5, 40.5]).tolist() == [True, True]
    empty = QuadrelRegion(9)
    assert qn.region_codes(empty).shape == (0,)
    assert qn.region_coordinates(empty)[0].shape == (0,)


REGION_ERRORS = [
    ("float codes", lambda: qn.region_from_codes(np.array([1.0]), 5), TypeError, "float64"),
    ("float level", lambda: qn.region_from_points([1.0], [1.0], 5.0), TypeError, "argument 'level'"),
    ("level array", lambda: qn.region_from_codes([1], np.array([1, 2])), TypeError, "argument 'level'"),
    ("not a region", lambda: qn.region_codes([1, 2]), TypeError, "cannot be converted to 'QuadrelRegion'"),
    ("not a region, probes", lambda: qn.region_contains(None, [1]), TypeError, "'NoneType' object"),
    ("float probes", lambda: qn.region_contains(QuadrelRegion(5), np.array([0.5])), TypeError, "float64"),
    ("points that do not broadcast", lambda: qn.region_from_points([1.0, 2.0], [1.0, 2.0, 3.0], 5), ValueError,
     "broadcast"),
    ("probes that do not broadcast",
     lambda: qn.region_contains_points(QuadrelRegion(5), [1.0, 2.0], [1.0, 2.0, 3.0]), ValueError, "broadcast"),
]


@pytest.mark.parametrize("case", REGION_ERRORS, ids=[e[0] for e in REGION_ERRORS])
def test_errors(case):
    _, call, error, text = case
    with raises_exactly(error, containing=text):
        call()


def test_native_exports_refuse_outputs_of_another_length():
    region = QuadrelRegion.from_codes([1, 2, 3], 5)
    for out in (np.empty(2, np.uint64), np.empty(4, np.uint64), np.empty((3, 1), np.uint64)):
        with pytest.raises(ValueError):
            _native.region_codes(region, out)
    with pytest.raises(ValueError):
        _native.region_coordinates(region, np.empty(3), np.empty(2))
    with pytest.raises(TypeError, match="argument 'region'"):
        _native.region_codes(object(), np.empty(3, np.uint64))
    assert region.codes == {1, 2, 3}


# ---------------------------------------------------------------------------
# The interpreter lock and holds


def run_while(work, probe):
    """Runs work() in a thread and probe() repeatedly until the thread ends;
    returns what the probes returned while the thread was alive."""
    seen = []
    thread = threading.Thread(target=work)
    thread.start()
    while thread.is_alive():
        seen.append(probe())
    thread.join()
    return seen


def test_long_kernel_releases_the_lock_and_holds_the_region():
    codes = np.arange(0, 2**21, dtype=np.uint64) * 7919
    region = qn.region_from_codes(codes, 21)
    probes = np.tile(codes, 8)
    results = []

    def work():
        results.append(qn.region_contains(region, probes))

    def probe():
        try:
            region.add_code(1)
            return "added"
        except RuntimeError as error:
            return str(error)

    seen = run_while(work, probe)
    # The main thread ran while the loop was running (the lock was free),
    # and every write it tried was refused: the region was held.
    assert "Already borrowed" in seen
    assert results and results[0].all()
    region.add_code(1)  # the hold was released
    assert region.contains(1)


def test_two_threads_encode_at_once():
    rng = np.random.default_rng(5)
    lng = rng.uniform(-180, 180, 200_000)
    lat = rng.uniform(-90, 90, 200_000)
    expected = qn.get_code(lng, lat, 21)
    results = [None, None]

    def work(i):
        results[i] = qn.get_code(lng, lat, 21)

    threads = [threading.Thread(target=work, args=(i,)) for i in range(2)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert all(np.array_equal(r, expected) for r in results)


# A zero-stride output lets a loop run over ten billion elements in no
# memory: far longer than any machine takes to notice the interrupt.
INTERRUPT_BUDGET = 10.0 if SANITIZED else 2.0

HUGE = 10**10


def huge(dtype):
    return np.lib.stride_tricks.as_strided(np.zeros(1, dtype), shape=(HUGE,), strides=(0,), writeable=True)


INTERRUPTIBLE = {
    "get_code": lambda: _native.get_code(huge(np.float64), huge(np.float64), huge(np.uint64), huge(np.uint64), 2),
    "first_non_finite": lambda: _native.first_non_finite(huge(np.float64), huge(np.float64)),
    "to_string": lambda: _native.to_string(huge(np.uint64), huge(np.uint64),
                                           np.lib.stride_tricks.as_strided(np.zeros(1, np.uint32), shape=(HUGE, 1),
                                                                           strides=(0, 4), writeable=True)),
    "region_contains": lambda: _native.region_contains(QuadrelRegion.from_codes([1, 2], 5), huge(np.uint64),
                                                       huge(np.bool_)),
    "region_contains_points": lambda: _native.region_contains_points(QuadrelRegion(5), huge(np.float64),
                                                                     huge(np.float64), huge(np.bool_), 1),
}


@pytest.mark.parametrize("name", INTERRUPTIBLE)
def test_long_loops_are_interruptible(name, default_sigint):
    ctrl_c = CtrlC(0.3)
    ctrl_c.start()
    try:
        with pytest.raises(KeyboardInterrupt):
            INTERRUPTIBLE[name]()
    finally:
        ctrl_c.cancel()
    assert ctrl_c.late() < INTERRUPT_BUDGET


# ---------------------------------------------------------------------------
# QuadrelRegion.from_codes through the buffer protocol


def item_by_item(codes, level=5):
    """from_codes on a list of the same items: the item path's result or error."""
    try:
        items = list(codes)
    except Exception as error:  # noqa: BLE001 - compared below
        return type(error), str(error)
    return outcome(lambda: QuadrelRegion.from_codes(items, level))


def outcome(call):
    try:
        return sorted(call().codes)
    except Exception as error:  # noqa: BLE001 - compared below
        return type(error), str(error)


INTEGER_DTYPES = [np.int8, np.uint8, np.int16, np.uint16, np.int32, np.uint32, np.int64, np.uint64,
                  np.longlong, np.ulonglong, np.intp, np.uintp]


@pytest.mark.parametrize("dtype", INTEGER_DTYPES + [np.bool_, np.float64, np.float32, object])
@pytest.mark.parametrize("values", [[3, 1, 2, 3], [], [0, 127], [5, -1, 7], [-128]])
def test_from_codes_of_arrays_of_every_dtype(dtype, values):
    try:
        codes = np.array(values, dtype=dtype)
    except OverflowError:
        return
    assert outcome(lambda: QuadrelRegion.from_codes(codes, 5)) == item_by_item(codes)


BUFFERS = {
    "array.array q": lambda: array.array("q", [5, 2**62, 5, 0]),
    "array.array Q": lambda: array.array("Q", [2**64 - 1, 0, 1]),
    "array.array b negative": lambda: array.array("b", [1, -3]),
    "array.array d": lambda: array.array("d", [1.0, 2.0]),
    "array.array I": lambda: array.array("I", [2**32 - 1, 7]),
    "memoryview": lambda: memoryview(array.array("H", [9, 8, 9])),
    "memoryview cast": lambda: memoryview(bytes(range(16))).cast("Q"),
    "memoryview 2-d": lambda: memoryview(bytes(range(16))).cast("B", (4, 4)),
    "memoryview of chars": lambda: memoryview(b"ab").cast("c"),
    "bytes": lambda: b"\x05\x01\x05",
    "bytearray": lambda: bytearray(b"\xff\x00"),
    "non-contiguous array": lambda: np.arange(20, dtype=np.uint64)[::3],
    "reversed array": lambda: np.arange(10, dtype=np.int16)[::-1],
    "2-d array": lambda: np.arange(6, dtype=np.uint64).reshape(2, 3),
    "0-d array": lambda: np.array(5, dtype=np.uint64),
    "big-endian array": lambda: np.arange(5, dtype=">u8"),
    "unaligned array": lambda: np.frombuffer(b"\0" + np.arange(4, dtype=np.uint64).tobytes(), np.uint64, offset=1),
    "masked array": lambda: np.ma.masked_array([1, 2, 3], mask=[False, True, False]),
    "array subclass": lambda: np.arange(3, dtype=np.uint64).view(type("Sub", (np.ndarray,), {})),
}


def test_from_codes_of_a_released_memoryview():
    view = memoryview(b"abc")
    view.release()
    with pytest.raises(ValueError, match="released memoryview"):
        QuadrelRegion.from_codes(view, 5)


@pytest.mark.parametrize("name", BUFFERS)
def test_from_codes_of_buffers_matches_the_item_path(name):
    codes = BUFFERS[name]()
    got = outcome(lambda: QuadrelRegion.from_codes(codes, 5))
    # The reference is the same object read item by item, through an
    # iterator that exposes no buffer.
    expected = outcome(lambda: QuadrelRegion.from_codes(IterOnly(BUFFERS[name]()), 5))
    assert got == expected


class IterOnly:
    """A sequence that gives the items of another object, and no buffer."""

    def __init__(self, inner):
        self.inner = inner

    def __len__(self):
        return len(self.inner)

    def __getitem__(self, i):
        return self.inner[i]

    def __iter__(self):
        return iter(self.inner)


def test_from_codes_of_a_large_array():
    rng = np.random.default_rng(11)
    codes = rng.integers(0, 2**64 - 1, 200_000, dtype=np.uint64, endpoint=True)
    region = QuadrelRegion.from_codes(codes, 21)
    assert np.array_equal(qn.region_codes(region), np.unique(codes))
    signed = codes.view(np.int64)
    with pytest.raises(OverflowError, match="negative"):
        QuadrelRegion.from_codes(signed, 21)
    assert quadrel.QuadrelRegion.from_codes(np.abs(signed[signed > -2**63]), 3).size() > 0


def test_codes_setter_still_refuses_arrays():
    region = QuadrelRegion.from_codes([1], 5)
    with pytest.raises(TypeError, match="argument 'codes': 'ndarray' object cannot be converted to 'PySet'"):
        region.codes = np.array([1, 2], np.uint64)
    assert region.codes == {1}


def test_loops_release_every_reference():
    # Buffers, regions and results of the native loops, on the way to a
    # result and on every way to an exception.
    region = QuadrelRegion.from_codes([1, 3, 5], 7)
    codes = np.array([1, 2, 3], np.uint64)
    lng = np.array([1.0, 2.0, 3.0])
    with_nan = np.array([1.0, np.nan, 3.0])
    out64 = np.empty(3, np.uint64)
    out_bool = np.empty(3, np.bool_)
    wrong = np.empty(3, np.float32)
    read_only = np.empty(3, np.uint64)
    read_only.setflags(write=False)
    level = np.uint64(7)
    calls = [
        ("get_code", lambda: _native.get_code(lng, lng, codes, out64, 2), ()),
        ("get_code of a NaN", lambda: _native.get_code(with_nan, lng, codes, out64, 2), ()),
        ("get_code into read-only", lambda: _native.get_code(lng, lng, codes, read_only, 2), (ValueError,)),
        ("get_code of float32", lambda: _native.get_code(wrong, lng, codes, out64, 2), (TypeError,)),
        ("shapes differ", lambda: _native.get_code(lng, lng[:2], codes, out64, 2), (ValueError,)),
        ("an unknown policy", lambda: _native.get_code(lng, lng, codes, out64, 3), (ValueError,)),
        ("first_non_finite", lambda: _native.first_non_finite(with_nan, lng), ()),
        ("refused by the wrapper", lambda: qn.get_code(with_nan, lng, level), (ValueError,)),
        ("region_contains", lambda: _native.region_contains(region, codes, out_bool), ()),
        ("region_contains, bad output", lambda: _native.region_contains(region, codes, out64), (TypeError,)),
        ("region_codes", lambda: _native.region_codes(region, out64), ()),
        ("region_codes, short", lambda: _native.region_codes(region, out64[:2]), (ValueError,)),
        ("region_from_codes", lambda: _native.region_from_codes(codes, level), ()),
        ("region_from_points", lambda: _native.region_from_points(lng, lng, level, 0), ()),
        ("region_from_points, skipping", lambda: _native.region_from_points(with_nan, lng, level, 1), ()),
        ("region_contains_points, skipping",
         lambda: _native.region_contains_points(region, with_nan, lng, out_bool, 1), ()),
        ("from_codes of an array", lambda: QuadrelRegion.from_codes(codes, level), ()),
        ("from_codes of negative values", lambda: QuadrelRegion.from_codes(np.array([-1]), 5), (OverflowError,)),
        ("wrapper", lambda: qn.to_string(codes, level), ()),
    ]
    assert_refcounts_stable(calls, [region, codes, lng, with_nan, out64, out_bool, wrong, read_only, level])
    assert_usable_region(region)


def assert_usable_region(region):
    region.add_code(99)  # no hold was left behind
    assert region.contains(99)
