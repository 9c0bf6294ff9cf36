"""quadrel_numpy on 1M random points or codes against the fastest Python
loop over the scalar function and against NumPy doing the same job, each
ratio measured in one run; then two threads against one."""

import threading
from itertools import repeat

import numpy as np

import quadrel
import quadrel_numpy as qn
from common import best_of, conditions, table
from quadrel_numpy import _native

N = 1_000_000


def run(n=N):
    rng = np.random.default_rng(2024)
    lng = rng.uniform(-180, 180, n)
    lat = rng.uniform(-90, 90, n)
    codes = qn.get_code(lng, lat, 21)
    random_codes = rng.integers(0, 2**64 - 1, n, dtype=np.uint64, endpoint=True)
    lng_list, lat_list, code_list = lng.tolist(), lat.tolist(), codes.tolist()
    region = qn.region_from_codes(random_codes, 21)
    region_codes = qn.region_codes(region)
    probes = np.concatenate([random_codes[: n // 2], rng.integers(0, 2**64 - 1, n - n // 2, dtype=np.uint64)])
    rng.shuffle(probes)
    sorted_list = sorted(set(random_codes.tolist()))
    sorted_array = np.array(sorted_list, dtype=np.uint64)

    def loop_encode():
        list(map(quadrel.get_code, lng_list, lat_list, repeat(21)))

    def loop_decode():
        list(map(quadrel.decode_by_mortix, code_list))

    def loop_text():
        list(map(quadrel.to_string, code_list, repeat(21)))

    per = 1 / n
    loops = {name: best_of(f, 3) * per for name, f in
             (("encode", loop_encode), ("decode", loop_decode), ("text", loop_text))}
    rows = []
    for isa in (2, 0):
        name = _native.use_isa(isa)
        rows += [
            (f"get_code, arrays [{name}]", best_of(lambda: qn.get_code(lng, lat, 21)) * per,
             "list(map(get_code))", loops["encode"], 1 / 15),
            (f"decode_by_mortix, arrays [{name}]", best_of(lambda: qn.decode_by_mortix(codes)) * per,
             "list(map(decode_by_mortix))", loops["decode"], 1 / 15),
        ]
    _native.use_isa(2)
    from_sorted_list = best_of(lambda: quadrel.QuadrelRegion.from_codes(sorted_list, 21), 3) * per
    rows += [
        ("to_string, arrays", best_of(lambda: qn.to_string(codes, 21)) * per,
         "list(map(to_string))", loops["text"], 0.5),
        ("region_from_codes, random uint64", best_of(lambda: qn.region_from_codes(random_codes, 21)) * per,
         "np.unique", best_of(lambda: np.unique(random_codes)) * per, 0.5),
        ("region_codes", best_of(lambda: qn.region_codes(region)) * per,
         "np.copy", best_of(lambda: np.copy(region_codes)) * per, 3.0),
        ("region_contains, 1M probes", best_of(lambda: qn.region_contains(region, probes), 3) * per,
         "np.isin", best_of(lambda: np.isin(probes, region_codes), 3) * per, 0.5),
        ("QuadrelRegion.from_codes(random uint64 array)",
         best_of(lambda: quadrel.QuadrelRegion.from_codes(random_codes, 21), 3) * per,
         "from_codes(sorted list)", from_sorted_list, 1.0),
        ("QuadrelRegion.from_codes(sorted uint64 array)",
         best_of(lambda: quadrel.QuadrelRegion.from_codes(sorted_array, 21), 3) * per,
         "from_codes(sorted list)", from_sorted_list, 1.0),
    ]
    table(f"quadrel_numpy, per element of {n:,} (reference: a Python loop or NumPy, same run)", rows)
    threads(4 * n)


def threads(n):
    """Two threads against one doing both. The control row does the same
    with a NumPy ufunc (which also releases the lock): it shows how much
    parallelism the machine offers at that moment."""
    rng = np.random.default_rng(7)
    parts = [(rng.uniform(-180, 180, n), rng.uniform(-90, 90, n)) for _ in range(2)]

    def one_then_other(fn):
        def run():
            for x, y in parts:
                fn(x, y)
        return run

    def side_by_side(fn):
        def run():
            workers = [threading.Thread(target=fn, args=(x, y)) for x, y in parts]
            for w in workers:
                w.start()
            for w in workers:
                w.join()
        return run

    def encode(x, y):
        qn.get_code(x, y, 21)

    def control(x, y):
        np.arctan2(x, y)

    table(f"Two threads working on {n:,} points each (reference: one thread doing both)", [
        ("get_code, two threads", best_of(side_by_side(encode)), "one thread", best_of(one_then_other(encode)),
         1 / 1.6),
        ("control: np.arctan2, two threads", best_of(side_by_side(control)), "one thread",
         best_of(one_then_other(control)), None),
    ])

if __name__ == "__main__":
    print(conditions())
    run()
