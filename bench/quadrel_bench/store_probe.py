"""Run in a process of its own by the scenario code_sets.old_store, once for
the build under test and once for the reference build (both are named
quadrel, so each has a process): builds the two regions of random codes,
then times the operations it is asked for, one line per request.

    python -m quadrel_bench.store_probe CODES_FILE

CODES_FILE holds the two sets' codes as little-endian uint64, the first set
then the second, each in random order (their sizes on the first line of
standard input: "N_A N_B"). The probe answers "ready" with its operations
(name -> items a run, what an item is); then each request "NAME RUNS" is answered with the best time of
RUNS runs per item and a check figure of the result (equal for both builds
when they compute the same), as JSON. Only what both builds have is used:
QuadrelRegion, quadrel_io, quadrel_numpy and spatial_analysis."""

import gc
import json
import random
import sys
import time

CALLS = 100  # calls a run of an operation that stops at once


def _operations(a_codes, b_codes):
    """name -> (f, items, item, check): f() does the work once, on `items`
    items of the kind `item`; check(result) is a figure both builds must
    agree on."""
    import numpy as np
    import quadrel_io
    import quadrel_numpy
    import spatial_analysis
    from quadrel import QuadrelRegion

    a_list, b_list = a_codes.tolist(), b_codes.tolist()
    a = QuadrelRegion.from_codes(a_list, 32)
    b = QuadrelRegion.from_codes(b_list, 32)
    common = a.intersection(b)
    a_only = a.difference(b)
    data = quadrel_io.to_bytes(a)
    na, nb = a.size(), b.size()
    rng = random.Random(5)
    in_a = set(a_list)
    hits = rng.sample(a_list, min(5000, na // 2))
    probes = hits + [c for c in b_list if c not in in_a][:len(hits)]
    rng.shuffle(probes)
    contains = a.contains

    def contains_each():
        n = 0
        for c in probes:
            n += contains(c)
        return n

    def add_each():
        r = QuadrelRegion(32)
        add = r.add_code
        for c in a_list:
            add(c)
        return r

    def calls(f, *args):
        """f(*args) CALLS times, for what takes about a microsecond."""
        def run():
            for _ in range(CALLS):
                r = f(*args)
            return r
        return run

    size = QuadrelRegion.size
    ops = {
        "union": (lambda: a.union(b), na + nb, "input code", size),
        "intersection": (lambda: a.intersection(b), na + nb, "input code", size),
        "difference": (lambda: a.difference(b), na + nb, "input code", size),
        "symmetric_difference": (lambda: a.symmetric_difference(b), na + nb, "input code", size),
        # A shared code comes in the first few: this is the cost of starting.
        "intersects": (calls(a.intersects, b), CALLS, "call", bool),
        # Disjoint sets: the whole of both walked.
        "intersects, disjoint": (lambda: a_only.intersects(b), a_only.size() + nb, "input code", bool),
        # a stops being a subset of b at its first few codes.
        "is_subset": (calls(a.is_subset, b), CALLS, "call", bool),
        # A subset: the whole of both walked.
        "is_subset, true": (lambda: common.is_subset(a), common.size() + na, "input code", bool),
        "jaccard_similarity": (lambda: spatial_analysis.jaccard_similarity(a, b), na + nb, "input code", float),
        "overlap_ratio": (lambda: spatial_analysis.overlap_ratio(a, b), na + nb, "input code", float),
        "compactness": (lambda: spatial_analysis.compactness(a), na, "code", float),
        "contains, per call": (contains_each, len(probes), "probe", int),
        "codes": (lambda: a.codes, na, "code", len),
        "from_codes(list)": (lambda: QuadrelRegion.from_codes(a_list, 32), na, "code", size),
        "from_codes(uint64 array)": (lambda: QuadrelRegion.from_codes(a_codes, 32), na, "code", size),
        "add_code": (add_each, na, "code", size),
        # The byte forms differ between the builds: what they read back is compared.
        "quadrel_io.to_bytes": (lambda: quadrel_io.to_bytes(a), na, "code", lambda x: quadrel_io.from_bytes(x).size()),
        "quadrel_io.from_bytes": (lambda: quadrel_io.from_bytes(data), na, "code", size),
        "quadrel_numpy.region_codes": (lambda: quadrel_numpy.region_codes(a), na, "code",
                                       lambda x: int(np.bitwise_xor.reduce(x))),
    }
    return ops


def _best(f, runs):
    """Best wall time of runs runs (the collector off while timed, the
    result dropped outside the timed span), and the first result."""
    first = None
    best = float("inf")
    gc.collect()
    gc.disable()
    try:
        for _ in range(runs):
            t0 = time.perf_counter()
            result = f()
            elapsed = time.perf_counter() - t0
            best = min(best, elapsed)
            if first is None:
                first = result
            del result
    finally:
        gc.enable()
    return best, first


def main(path):
    import numpy as np

    sizes = sys.stdin.readline().split()
    na, nb = int(sizes[0]), int(sizes[1])
    codes = np.fromfile(path, dtype="<u8")
    assert len(codes) == na + nb
    ops = _operations(codes[:na].astype(np.uint64), codes[na:].astype(np.uint64))
    print(json.dumps({"ready": {name: [op[1], op[2]] for name, op in ops.items()}}), flush=True)
    for line in sys.stdin:
        name, _, runs = line.rstrip("\n").rpartition(" ")
        f, items, _, check = ops[name]
        best, first = _best(f, int(runs))
        print(json.dumps({"name": name, "per_item": best / items, "check": check(first)}), flush=True)
        del first


if __name__ == "__main__":
    main(sys.argv[1])
