"""Code sets: a QuadrelRegion against a Python set, a SortedSet, a sorted
NumPy uint64 array and a BitMap64 holding the same codes. Set algebra per
input code (|a| + |b|), membership per probe, building per code and single
insertions per code, on random codes at two sizes; the set algebra again on
dense codes (long runs of consecutive integers, which compressed bitmaps are
built for, unlike random codes or codes of levels up to 24, whose low bits
are all zero)."""

import json
import math
import operator
import os
import random
import subprocess
import sys
import tempfile
from functools import partial

from quadrel import QuadrelRegion

from .. import old_store as old_store_build
from .. import timing
from ..inputs import dense_sets, set_sizes, size_label, two_sets
from ..log import note, progress
from ..peers import peer
from ..results import Role, Target, faster_than, within
from .loops import bare_loop_1, loop_1

SET_OPS = ("union", "intersection", "difference")
OPERATORS = {"union": ("|", operator.or_), "intersection": ("&", operator.and_), "difference": ("-", operator.sub)}
# At the large size, quadrel's time over a Python set's for the same operation.
SET_LIMITS = {"union": 0.1, "intersection": 0.2, "difference": 0.2}
SMALL_ADD_CODE = "add_code, small set"  # the id of the row the large size's insertions are judged by


def _structures():
    """(peer name, or None for quadrel; how it is built from a list; build)
    of every structure whose library is installed."""
    np = peer("numpy").load()
    out = [(None, "from_codes(list in random order)", lambda xs: QuadrelRegion.from_codes(xs, 32)),
           ("python", "set(list)", set)]
    if SortedSet := peer("SortedSet").load():
        out.append(("SortedSet", "SortedSet(list)", SortedSet))
    if np is not None:
        out.append(("numpy", "np.unique(np.array(list, uint64))", lambda xs: np.unique(np.array(xs, dtype=np.uint64))))
    if BitMap64 := peer("BitMap64").load():
        out.append(("BitMap64", "BitMap64(list)", BitMap64))
    return out


def _combine(name, op_name):
    """(call text, f(a, b)) of one set operation on one structure."""
    if name is None:
        return f"a.{op_name}(b)", lambda a, b: getattr(a, op_name)(b)
    if name == "numpy":
        np = peer("numpy").load()
        if op_name == "union":
            return "np.union1d(a, b)", np.union1d
        f = np.intersect1d if op_name == "intersection" else np.setdiff1d
        return f"np.{f.__name__}(a, b, assume_unique=True)", partial(f, assume_unique=True)
    symbol, f = OPERATORS[op_name]
    return ("set " if name == "python" else "") + f"a {symbol} b", f


def _size(x):
    return x.size() if isinstance(x, QuadrelRegion) else len(x)


def _keep_size(sizes, name, result):
    sizes[name] = _size(result)


def _algebra(run, section, label, built, targets, floor, readme):
    """targets: operation -> targets of quadrel's row; floor: the size the
    C++ floor's set operations must have used, or None for no floor row."""
    items = _size(built[0][1]) + _size(built[0][2])
    for op_name in SET_OPS:
        sizes = {}
        with run.op(section, f"{op_name}, {label}", "input code", readme=readme) as op:
            for name, a, b in built:
                call, f = _combine(name, op_name)
                op.time(Role.PEER if name else Role.QUADREL, call, partial(f, a, b), items, min_repeat=1, peer=name,
                        targets=() if name else targets.get(op_name, ()),
                        inspect=partial(_keep_size, sizes, name))
            if floor:
                run.cpp_floor(op, f"BM_set_{op_name}", codes=floor)
        if len(set(sizes.values())) > 1:
            note(f"{op.name}: the results differ in size: {sizes}")
        progress(op.name)


def _membership(run, section, label, built, a_list, b_list, large):
    """Per probe, 10,000 probes (fewer for small sets), half of them members,
    each looked up by one call in the same loop."""
    in_a = set(a_list)
    rng = random.Random(5)
    hits = rng.sample(a_list, min(5000, len(a_list) // 2))
    probes = hits + [c for c in b_list if c not in in_a][:len(hits)]
    rng.shuffle(probes)
    k = len(probes)
    with run.op(section, f"membership, {label}", "probe", readme=large) as op:
        for name, x, _ in built:
            if name is None:
                op.time(Role.QUADREL, "region.contains(c)", partial(loop_1, x.contains, probes), k,
                        targets=(within(2.0, Role.PEER, "python"),) if large else ())
            elif name == "numpy":
                _numpy_membership(op, x, probes)
            else:
                op.time(Role.PEER, ("set " if name == "python" else "") + "s.__contains__(c)",
                        partial(loop_1, x.__contains__, probes), k, peer=name)
        op.time(Role.PYTHON_FLOOR, "bare loop: for x in xs", partial(bare_loop_1, probes), k)
        if large:
            run.cpp_floor(op, "BM_contains", codes=len(a_list))
    progress(op.name)


def _numpy_membership(op, arr, probes):
    np = peer("numpy").load()
    size = len(arr)
    # np.uint64 probes: a Python int would make searchsorted compare as
    # float64 and convert the whole array on every call.
    uprobes = [np.uint64(c) for c in probes]

    def contains(c):
        i = arr.searchsorted(c)
        return i < size and arr[i] == c

    op.time(Role.PEER, "searchsorted per probe (np.uint64 probes)", partial(loop_1, contains, uprobes), len(probes),
            peer="numpy")
    parr = np.array(probes, dtype=np.uint64)

    def batch():
        i = np.searchsorted(arr, parr)
        np.minimum(i, size - 1, out=i)
        return arr[i] == parr

    op.time(Role.PEER, f"searchsorted over all {len(probes):,} probes at once", batch, len(probes), peer="numpy",
            variant=True, note="vectorised; no per-call API")


def _repeated_probe(run, section, label, built):
    """One probe asked again and again: everything stays cached, so this is
    the cost of the call and the search alone."""
    region, pyset = built[0][1], built[1][1]
    namespace = {"contains": region.contains, "has": pyset.__contains__, "c": next(iter(pyset))}
    with run.op(section, f"membership, one repeated probe, {label}", "probe") as op:
        op.add(Role.QUADREL, "region.contains(c)", timing.per_call("contains(c)", namespace),
               targets=(within(2.0, Role.PEER, "python"),))
        op.add(Role.PEER, "set s.__contains__(c)", timing.per_call("has(c)", namespace), peer="python")


def _build(run, section, label, a_list, large):
    n = len(a_list)
    ordered = sorted(a_list)
    with run.op(section, f"build from codes, {label}", "code", readme=large) as op:
        for name, call, build in _structures():
            op.time(Role.PEER if name else Role.QUADREL, call, partial(build, a_list), n, min_repeat=1, peer=name)
            if name is None:
                op.time(Role.QUADREL, "from_codes(sorted list)", partial(QuadrelRegion.from_codes, ordered, 32), n,
                        min_repeat=1, variant=True)
        if large:
            run.cpp_floor(op, "BM_from_codes", codes=n)
            run.cpp_floor(op, "BM_from_sorted_unique", codes=n)
    progress(op.name)


def _insertions(run, section, label, a_list, large):
    n = len(a_list)

    def fill(make, method):
        def run_fill():
            s = make()
            add_one = getattr(s, method)
            for c in a_list:
                add_one(c)
        return run_fill

    targets = (within(1.5, Role.PEER, "python"),)
    with run.op(section, f"single insertions, {label}", "code", readme=large) as op:
        op.time(Role.QUADREL, "region.add_code(c)", fill(partial(QuadrelRegion, 32), "add_code"), n, min_repeat=1,
                id=None if large else SMALL_ADD_CODE,
                targets=targets + ((Target(1.5, row=SMALL_ADD_CODE),) if large else ()))
        op.time(Role.PEER, "set s.add(c)", fill(set, "add"), n, min_repeat=1, peer="python")
        for name in ("SortedSet", "BitMap64"):
            if make := peer(name).load():
                op.time(Role.PEER, "s.add(c)", fill(make, "add"), n, min_repeat=1, peer=name)
        if large:
            run.cpp_floor(op, "BM_insert", codes=n)
    progress(op.name)


def random_sets(run):
    sizes = set_sizes()
    print("\ncode sets: two sets of n distinct random 62-bit codes sharing n/2, n = "
          + ", ".join(f"{n:,}" for n in sizes))
    for n in sizes:
        large = n == sizes[-1]
        a_list, b_list = two_sets(n)
        label = size_label(n)
        section = f"Code sets of {label}: set algebra per input code, membership, building, insertion"
        built = [(name, build(a_list), build(b_list)) for name, _, build in _structures()]
        targets = {o: (faster_than(), within(SET_LIMITS[o], Role.PEER, "python"), within(3, Role.CPP_FLOOR))
                   for o in SET_OPS} if large else {}
        _algebra(run, section, label, built, targets, n if large else None, large)
        _membership(run, section, label, built, a_list, b_list, large)
        if large:
            _repeated_probe(run, section, label, built)
        del built
        _build(run, section, label, a_list, large)
        _insertions(run, section, label, a_list, large)


def _dense_structures():
    """The structures of _structures(), with the BitMap64 run-optimised (as
    a user of compressed bitmaps would keep dense sets)."""
    out = []
    for name, impl, build in _structures():
        if name == "BitMap64":
            def build(xs, make=build):
                bitmap = make(xs)
                bitmap.run_optimize()
                return bitmap
            impl = "BitMap64(list).run_optimize()"
        out.append((name, impl, build))
    return out


def _native_bytes(build, codes):
    """The bytes a structure holds, as tracemalloc sees them (quadrel shows
    its native memory to tracemalloc)."""
    import tracemalloc
    tracemalloc.start()
    try:
        before = tracemalloc.get_traced_memory()[0]
        built = build(codes)
        return tracemalloc.get_traced_memory()[0] - before, built
    finally:
        tracemalloc.stop()


def _dense_pair(run, a_list, b_list, what):
    label = f"{len(a_list) / 1e6:.1f}M {what}"
    print(f"\n{what}: two sets of {len(a_list):,} and {len(b_list):,} level-32 codes sharing "
          f"{len(set(a_list) & set(b_list)):,}")
    structures = _dense_structures()
    built = [(name, build(a_list), build(b_list)) for name, _, build in structures]
    _algebra(run, f"Set algebra on {label} (level-32 squares), per input code", label, built,
             {o: (faster_than(),) for o in SET_OPS}, None, False)
    del built
    bitmap = peer("BitMap64").load()
    if bitmap is None:
        return
    # Memory: quadrel's region against the bitmap's own serialized form (its
    # most compact one), per code of the first set.
    with run.op(f"Set algebra on {label} (level-32 squares), per input code", f"memory, {label}", "code",
                unit="B") as op:
        held, _ = _native_bytes(lambda xs: QuadrelRegion.from_codes(xs, 32), a_list)
        optimized = bitmap(a_list)
        optimized.run_optimize()
        serialized = len(optimized.serialize())
        row_id = f"code_sets.{what}.bitmap_serialized"
        op.add(Role.QUADREL, "from_codes(list, 32): native memory", held / len(a_list),
               targets=(Target(1.0, row=row_id),))
        op.add(Role.PEER, "BitMap64 run-optimised, serialize()", serialized / len(a_list), peer="BitMap64", id=row_id)
        print(f"  memory per code: quadrel {held / len(a_list):.4f} B, BitMap64 serialized "
              f"{serialized / len(a_list):.4f} B")
    progress(op.name)


def dense(run):
    a_list, b_list = dense_sets(set_sizes()[-1])
    _dense_pair(run, a_list, b_list, "dense codes")


def half_dense(run):
    """The same squares with half of each square's codes kept at random:
    dense, but with no runs for a compressed bitmap (or a run store) to find."""
    a_list, b_list = dense_sets(set_sizes()[-1])
    pick = random.Random(2026)
    a_list = [c for c in a_list if pick.random() < 0.5]
    b_list = [c for c in b_list if pick.random() < 0.5]
    _dense_pair(run, a_list, b_list, "half-dense codes")


# ---- against the flat store --------------------------------------------------------

OLD_STORE_SECTION = "Code sets of random codes against the flat store of " + old_store_build.REVISION
PACKAGE_PARENT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
OLD_STORE_PEER = "flat store"
# At most 10% slower than the flat store on every operation.
NO_SLOWER_THAN_FLAT = (within(1.1, Role.PEER, OLD_STORE_PEER),)
# At most 8.5 bytes a code: 1.0625 times a plain array's 8.
AT_MOST_8_5_BYTES = (within(8.5 / 8, Role.PEER, "numpy"),)


class _Probe:
    """A process of quadrel_bench.store_probe, with `path` first on its
    module path (None: the build installed here)."""

    def __init__(self, codes_file, sizes, path):
        env = dict(os.environ)
        if path is not None:
            env["PYTHONPATH"] = os.pathsep.join([path, *filter(None, [env.get("PYTHONPATH")])])
        self.proc = subprocess.Popen([sys.executable, "-m", "quadrel_bench.store_probe", codes_file],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, env=env,
                                     cwd=PACKAGE_PARENT)
        self.proc.stdin.write(f"{sizes[0]} {sizes[1]}\n")
        self.proc.stdin.flush()
        self.ops = self._answer()["ready"]  # name -> [items, what an item is]

    def _answer(self):
        line = self.proc.stdout.readline()
        if not line:
            raise RuntimeError(f"the store probe ended ({self.proc.wait()})")
        return json.loads(line)

    def time(self, name, runs):
        self.proc.stdin.write(f"{name} {runs}\n")
        self.proc.stdin.flush()
        return self._answer()

    def close(self):
        self.proc.stdin.close()
        self.proc.wait()


def _old_store_times(codes_file, sizes, lib):
    """name -> (this build's figure, the flat store's), each the best of
    all its runs: every operation is timed on both builds in turns, one
    probe process each, for a few rounds (which of the two goes first
    alternates), so that a busy spell falls on both alike."""
    new, old = _Probe(codes_file, sizes, None), _Probe(codes_file, sizes, lib)
    try:
        names = [n for n in new.ops if n in old.ops]
        best = {n: [math.inf, math.inf] for n in names}
        runs = {}
        budget = 0.05 if timing.quick() else 0.25  # seconds per operation, build and round
        for n in names:  # a first run of each, to size the rounds and compare the results
            got = [p.time(n, 1) for p in (new, old)]
            if got[0]["check"] != got[1]["check"]:
                note(f"{n}: the two builds disagree ({got[0]['check']} against {got[1]['check']})")
            best[n] = [g["per_item"] for g in got]
        for n in names:
            seconds = max(best[n]) * new.ops[n][0]
            runs[n] = max(1, min(50, int(budget / max(seconds, 1e-6))))
        for round_ in range(1 if timing.quick() else 4):
            for n in names:
                order = (0, 1) if round_ % 2 == 0 else (1, 0)
                for i in order:
                    best[n][i] = min(best[n][i], (new, old)[i].time(n, runs[n])["per_item"])
            progress(f"flat store comparison, round {round_ + 1}")
        return {n: (best[n], new.ops[n][1]) for n in names}
    finally:
        new.close()
        old.close()


def old_store(run):
    """Every operation a user does with two regions of random codes, on
    this build and on the flat store of old_store.REVISION, the same codes,
    timed in turns in two processes."""
    np = peer("numpy").load()
    if np is None:
        note("the flat store comparison needs numpy to hand the codes over; left out")
        return
    lib = old_store_build.build()
    if lib is None:
        return
    n = set_sizes()[-1]
    a_list, b_list = two_sets(n)
    label = size_label(n)
    print(f"\nflat store of {old_store_build.REVISION}: two sets of {n:,} random codes sharing half, "
          "each operation on both builds in turns")
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "codes.u64")
        np.array(a_list + b_list, dtype="<u8").tofile(path)
        times = _old_store_times(path, (len(a_list), len(b_list)), lib)
    for name, ((mine, theirs), item) in times.items():
        with run.op(OLD_STORE_SECTION, f"{name}, {label}", item) as op:
            op.add(Role.QUADREL, name, mine, targets=NO_SLOWER_THAN_FLAT)
            op.add(Role.PEER, f"{old_store_build.REVISION} {name}", theirs, peer=OLD_STORE_PEER)
        print(f"  {name}: {timing.fmt(mine)} against {timing.fmt(theirs)}, {mine / theirs:.2f}x")
    with run.op(OLD_STORE_SECTION, f"memory, {label}", "code", unit="B") as op:
        held, _ = _native_bytes(lambda xs: QuadrelRegion.from_codes(xs, 32), a_list)
        op.add(Role.QUADREL, "from_codes(list, 32): native memory", held / len(a_list), targets=AT_MOST_8_5_BYTES)
        op.add(Role.PEER, "uint64 array", np.array(a_list, dtype=np.uint64).nbytes / len(a_list), peer="numpy")
    progress(op.name)
