"""quadrel_numpy on 1M random points or codes, per element: each array
function against the fastest Python loop over the scalar function
(`list(map(...))` over lists, the peer `python`) or against NumPy doing the
same job; QuadrelRegion.from_codes of arrays against a sorted list; two
threads encoding 4M points each against one thread doing both, beside a
NumPy ufunc doing the same as a control of how much parallelism the machine
offers at that moment; the cell functions against the Python loops a user
writes for them; and get_code into a preallocated output against np.add of
two float64 arrays into one (the memory floor of the same bytes)."""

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
                partial(qn.region_from_codes, codes, 21), n,
                targets=(Target(0.5, row="arrays.np_unique"), Target(1.0, row="arrays.np_sort")))
        op.time(Role.PEER, "np.unique(codes)", partial(np.unique, codes), n, peer="numpy", id="arrays.np_unique")
        op.time(Role.PEER, "np.sort(codes)", partial(np.sort, codes), n, peer="numpy", id="arrays.np_sort")
    with run.op(SECTION, f"region_codes, {label} codes", "code", readme=True) as op:
        op.time(Role.QUADREL, "quadrel_numpy.region_codes(region)", partial(qn.region_codes, region), n,
                targets=(within(3.0, Role.PEER, "numpy"),))
        op.time(Role.PEER, "np.copy(uint64 array)", partial(np.copy, members), n, peer="numpy")
    with run.op(SECTION, f"region_contains, {label} probes", "probe", readme=True) as op:
        op.time(Role.QUADREL, "quadrel_numpy.region_contains(region, probes)",
                partial(qn.region_contains, region, probes), n,
                targets=(Target(0.5, row="arrays.np_isin"), Target(1.0, row="arrays.np_searchsorted")))
        op.time(Role.PEER, "np.isin(probes, region codes)", partial(np.isin, probes, members), n, peer="numpy",
                id="arrays.np_isin")
        op.time(Role.PEER, "np.searchsorted(sorted codes, probes)", partial(np.searchsorted, members, probes), n,
                peer="numpy", id="arrays.np_searchsorted")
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


# ---------------------------------------------------------------------------
# Cells on the map, and writing into preallocated outputs


def _neighbours_by_hand(bounds, encode, codes, level, step):
    """What a user writes for the eight cells around each cell: the centre
    of its box, stepped by one cell edge each way and encoded again."""
    out = []
    append = out.append
    for code in codes:
        min_lng, min_lat, max_lng, max_lat = bounds(code, level)
        x, y = (min_lng + max_lng) * 0.5, (min_lat + max_lat) * 0.5
        for dy in (step, 0.0, -step):
            for dx in (-step, 0.0, step):
                if dx or dy:
                    append(encode(x + dx, y + dy, level))
    return out


def _areas_by_hand(bounds, codes, level):
    """The closed form of a box's area on the WGS84 ellipsoid, in Python,
    over the boxes of quadrel_io.cell_bounds."""
    import math

    a, f = 6378137.0, 1 / 298.257223563
    b2, e2 = (a * (1 - f)) ** 2, f * (2 - f)
    e = math.sqrt(e2)
    sin, atanh, radians = math.sin, math.atanh, math.radians

    def big_f(s):
        return s / (2 * (1 - e2 * s * s)) + atanh(e * s) / (2 * e)

    out = []
    for code in codes:
        min_lng, min_lat, max_lng, max_lat = bounds(code, level)
        out.append(radians(max_lng - min_lng) * b2 * (big_f(sin(radians(max_lat))) - big_f(sin(radians(min_lat)))))
    return out


def _codes_of_texts(texts, shift, table=str.maketrans("", "", "-.")):
    """Text to code by hand: the digits read as one base-4 integer."""
    return [int(t[1:].translate(table), 4) << shift for t in texts]


def cells(run):
    np, qn = _modules()
    if qn is None:
        return
    import quadrel_io

    n = 100_000 if timing.quick() else 1_000_000
    rng = np.random.default_rng(2026)
    lng, lat = rng.uniform(-180, 180, n), rng.uniform(-85, 85, n)
    codes = qn.get_code(lng, lat, 21)
    code_list = codes.tolist()
    texts = qn.to_string(codes, 21)
    text_list = texts.tolist()
    label = f"{n / 1e6:g}M"
    print(f"\narrays: cells of {n:,} random level-21 codes")
    small = max(n // 20, 1000)  # the Python loops: long enough for a steady figure

    with run.op(SECTION, f"cell_bounds over {label} codes", "code", readme=True) as op:
        op.time(Role.QUADREL, "quadrel_numpy.cell_bounds(codes, 21)", partial(qn.cell_bounds, codes, 21), n,
                targets=(within(1 / 50, Role.PEER, "python"),))
        op.time(Role.PEER, "list(map(quadrel_io.cell_bounds, codes, repeat(21)))",
                lambda: list(map(quadrel_io.cell_bounds, code_list[:small], repeat(21))), small, peer="python")
    with run.op(SECTION, f"neighbors(k=1) over {label} codes", "code", readme=True) as op:
        op.time(Role.QUADREL, "quadrel_numpy.neighbors(codes, 21)", partial(qn.neighbors, codes, 21), n,
                targets=(within(1 / 15, Role.PEER, "python"),))
        op.time(Role.PEER, "box centre of cell_bounds, stepped 8 ways, get_code",
                partial(_neighbours_by_hand, quadrel_io.cell_bounds, quadrel.get_code, code_list[:small], 21,
                        1 / 3600), small, peer="python")
    with run.op(SECTION, f"coarsen over {label} codes", "code", readme=True) as op:
        mask = ~((1 << (64 - 2 * 15)) - 1) & (2**64 - 1)
        op.time(Role.QUADREL, "quadrel_numpy.coarsen(codes, 15)", partial(qn.coarsen, codes, 15), n,
                targets=(within(1 / 15, Role.PEER, "python"),))
        op.time(Role.PEER, "list(map(mask.__and__, codes))", lambda: list(map(mask.__and__, code_list)), n,
                peer="python")
    with run.op(SECTION, f"cell_area over {label} codes", "code", readme=True) as op:
        op.time(Role.QUADREL, "quadrel_numpy.cell_area(codes, 21)", partial(qn.cell_area, codes, 21), n,
                targets=(within(1 / 15, Role.PEER, "python"),))
        op.time(Role.PEER, "closed form over quadrel_io.cell_bounds, in Python",
                partial(_areas_by_hand, quadrel_io.cell_bounds, code_list[:small], 21), small, peer="python")
    with run.op(SECTION, f"from_string over {label} texts", "text", readme=True) as op:
        op.time(Role.QUADREL, "quadrel_numpy.from_string(texts)", partial(qn.from_string, texts), n,
                targets=(within(1 / 15, Role.PEER, "python"),))
        op.time(Role.PEER, "int(t[1:].translate(no separators), 4) << 22",
                partial(_codes_of_texts, text_list, 64 - 2 * 21), n, peer="python")
    progress("arrays.cells")


def into_outputs(run):
    np, qn = _modules()
    if qn is None:
        return
    n = 1_000_000 if timing.quick() else 10_000_000
    rng = np.random.default_rng(11)
    lng, lat = rng.uniform(-180, 180, n), rng.uniform(-90, 90, n)
    codes, sums = np.empty(n, np.uint64), np.empty(n, np.float64)
    codes.fill(0)
    sums.fill(0)  # the pages of both outputs are the process's before timing
    label = f"{n / 1e6:g}M"
    print(f"\narrays: {n:,} points into preallocated outputs")

    with run.op(SECTION, f"get_code with out= over {label} points", "point", readme=True) as op:
        op.time(Role.QUADREL, "quadrel_numpy.get_code(lng, lat, 21, out=codes)",
                partial(qn.get_code, lng, lat, 21, out=codes), n, targets=(within(2.0, Role.PEER, "numpy"),))
        op.time(Role.QUADREL, "quadrel_numpy.get_code(lng, lat, 21), a new array", partial(qn.get_code, lng, lat, 21),
                n, variant=True)
        op.time(Role.PEER, "np.add(lng, lat, out=sums)", partial(np.add, lng, lat, out=sums), n, peer="numpy")
    progress("arrays.into_outputs")
