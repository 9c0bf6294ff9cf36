"""quadrel_numpy on 1M random points or codes, per element: each array
function against the fastest Python loop over the scalar function
(`list(map(...))` over lists, the peer `python`) or against NumPy doing the
same job; QuadrelRegion.from_codes of arrays against a sorted list; and two
threads encoding 4M points each against one thread doing both, beside a
NumPy ufunc doing the same as a control of how much parallelism the machine
offers at that moment."""

import threading
from functools import partial
from itertools import repeat

import quadrel

from .. import timing
from ..log import progress
from ..peers import peer
from ..results import Role, Target, within

SECTION = "Arrays (quadrel_numpy), per element"


def _modules():
    np = peer("numpy").load()
    if np is None:
        return None, None
    import quadrel_numpy

    return np, quadrel_numpy


def _with_isa(native, isa, fn, *args):
    """fn(*args) through the loops of one instruction set (0 portable)."""
    native.use_isa(isa)
    try:
        return fn(*args)
    finally:
        native.use_isa(2)


def codec(run):
    np, qn = _modules()
    if qn is None:
        return
    n = 100_000 if timing.quick() else 1_000_000
    rng = np.random.default_rng(2024)
    lng, lat = rng.uniform(-180, 180, n), rng.uniform(-90, 90, n)
    codes = qn.get_code(lng, lat, 21)
    lng_list, lat_list, code_list = lng.tolist(), lat.tolist(), codes.tolist()
    native = qn._native
    label = f"{n / 1e6:g}M"
    print(f"\narrays: the codec over {n:,} random points, vector loops: {native.use_isa(2)}")

    with run.op(SECTION, f"get_code over {label} points", "point", readme=True) as op:
        op.time(Role.QUADREL, "quadrel_numpy.get_code(lng, lat, 21)", partial(qn.get_code, lng, lat, 21), n,
                targets=(within(1 / 15, Role.PEER, "python"),))
        op.time(Role.QUADREL, "the same, portable loops", partial(_with_isa, native, 0, qn.get_code, lng, lat, 21),
                n, variant=True)
        op.time(Role.PEER, "list(map(get_code, lngs, lats, repeat(21)))",
                lambda: list(map(quadrel.get_code, lng_list, lat_list, repeat(21))), n, peer="python")
    with run.op(SECTION, f"decode_by_mortix over {label} codes", "code", readme=True) as op:
        op.time(Role.QUADREL, "quadrel_numpy.decode_by_mortix(codes)", partial(qn.decode_by_mortix, codes), n,
                targets=(within(1 / 15, Role.PEER, "python"),))
        op.time(Role.QUADREL, "the same, portable loops", partial(_with_isa, native, 0, qn.decode_by_mortix, codes),
                n, variant=True)
        op.time(Role.PEER, "list(map(decode_by_mortix, codes))",
                lambda: list(map(quadrel.decode_by_mortix, code_list)), n, peer="python")
    with run.op(SECTION, f"to_string over {label} codes", "code", readme=True) as op:
        op.time(Role.QUADREL, "quadrel_numpy.to_string(codes, 21)", partial(qn.to_string, codes, 21), n,
                targets=(within(0.5, Role.PEER, "python"),))
        op.time(Role.PEER, "list(map(to_string, codes, repeat(21)))",
                lambda: list(map(quadrel.to_string, code_list, repeat(21))), n, peer="python")
    progress("arrays.codec")


def regions(run):
    np, qn = _modules()
    if qn is None:
        return
    n = 100_000 if timing.quick() else 1_000_000
    rng = np.random.default_rng(2025)
    codes = rng.integers(0, 2**64 - 1, n, dtype=np.uint64, endpoint=True)
    region = qn.region_from_codes(codes, 21)
    members = qn.region_codes(region)
    probes = np.concatenate([codes[: n // 2], rng.integers(0, 2**64 - 1, n - n // 2, dtype=np.uint64)])
    rng.shuffle(probes)
    sorted_list = members.tolist()
    label = f"{n / 1e6:g}M"
    print(f"\narrays: regions of {n:,} random codes")

    with run.op(SECTION, f"region_from_codes, {label} random uint64", "code", readme=True) as op:
        op.time(Role.QUADREL, "quadrel_numpy.region_from_codes(codes, 21)",
                partial(qn.region_from_codes, codes, 21), n, targets=(within(0.5, Role.PEER, "numpy"),))
        op.time(Role.PEER, "np.unique(codes)", partial(np.unique, codes), n, peer="numpy")
    with run.op(SECTION, f"region_codes, {label} codes", "code", readme=True) as op:
        op.time(Role.QUADREL, "quadrel_numpy.region_codes(region)", partial(qn.region_codes, region), n,
                targets=(within(3.0, Role.PEER, "numpy"),))
        op.time(Role.PEER, "np.copy(uint64 array)", partial(np.copy, members), n, peer="numpy")
    with run.op(SECTION, f"region_contains, {label} probes", "probe", readme=True) as op:
        op.time(Role.QUADREL, "quadrel_numpy.region_contains(region, probes)",
                partial(qn.region_contains, region, probes), n, targets=(within(0.5, Role.PEER, "numpy"),))
        op.time(Role.PEER, "np.isin(probes, region codes)", partial(np.isin, probes, members), n, peer="numpy")
    with run.op(SECTION, f"QuadrelRegion.from_codes, {label} codes", "code", readme=True) as op:
        no_slower = (Target(1.0, row="arrays.from_codes.sorted_list"),)
        op.time(Role.QUADREL, "from_codes(random uint64 array, 21)",
                partial(quadrel.QuadrelRegion.from_codes, codes, 21), n, targets=no_slower)
        op.time(Role.QUADREL, "from_codes(sorted uint64 array, 21)",
                partial(quadrel.QuadrelRegion.from_codes, members, 21), n, targets=no_slower)
        op.time(Role.QUADREL, "from_codes(sorted list, 21)", partial(quadrel.QuadrelRegion.from_codes, sorted_list, 21),
                n, id="arrays.from_codes.sorted_list")
    progress("arrays.regions")


def _one_after_other(fn, parts):
    for x, y in parts:
        fn(x, y)


def _side_by_side(fn, parts):
    workers = [threading.Thread(target=fn, args=part) for part in parts]
    for w in workers:
        w.start()
    for w in workers:
        w.join()


def threads(run):
    np, qn = _modules()
    if qn is None:
        return
    n = 400_000 if timing.quick() else 4_000_000
    rng = np.random.default_rng(7)
    parts = [(rng.uniform(-180, 180, n), rng.uniform(-90, 90, n)) for _ in range(2)]
    encode = partial(qn.get_code, precision=21)
    label = f"{n / 1e6:g}M"
    print(f"\narrays: two threads encoding {n:,} points each")

    with run.op(SECTION, f"two threads encoding {label} points each", "point", readme=True) as op:
        op.time(Role.QUADREL, "two threads", partial(_side_by_side, encode, parts), 2 * n,
                targets=(Target(1 / 1.6, row="arrays.threads.one"),))
        op.time(Role.QUADREL, "one thread doing both", partial(_one_after_other, encode, parts), 2 * n,
                id="arrays.threads.one")
    with run.op(SECTION, f"control: np.arctan2, two threads, {label} points each", "point") as op:
        op.time(Role.PEER, "two threads", partial(_side_by_side, np.arctan2, parts), 2 * n, peer="numpy")
        op.time(Role.PEER, "one thread doing both", partial(_one_after_other, np.arctan2, parts), 2 * n,
                peer="numpy", variant=True)
    progress("arrays.threads")
