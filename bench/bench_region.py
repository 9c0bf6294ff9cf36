"""Regions: walks, set algebra, single insertions, membership and exports,
each against the Python built-in doing the same job in the same run; and
the memory a large region adds to the process."""

import random
import subprocess
import sys

from quadrel import QuadrelRegion, get_code
from common import best_of, per_call, table

LEVEL = 21


def walk():
    region = QuadrelRegion.from_rectangle(116.0, 39.0, 117.0, 40.0, LEVEL)
    xs = list(range(10**15, 10**15 + region.size()))  # distinct ints of the same size
    ours = best_of(lambda: QuadrelRegion.from_rectangle(116.0, 39.0, 117.0, 40.0, LEVEL), 3)
    ref = best_of(lambda: set(xs), 3)
    return [(f"from_rectangle 1x1 deg, level 21 ({region.size():,} codes)", ours, "set(xs)", ref, 0.25)]


def algebra(n=1_000_000):
    rng = random.Random(1)
    pool = rng.sample(range(1 << 62), n * 3 // 2)
    a_codes, b_codes = pool[:n], pool[n // 2:]
    a, b = QuadrelRegion.from_codes(a_codes, 9), QuadrelRegion.from_codes(b_codes, 9)
    sa, sb = set(a_codes), set(b_codes)
    rows = []
    for name, target in (("union", 0.1), ("intersection", 0.2), ("difference", 0.2)):
        ours = best_of(lambda: getattr(a, name)(b))
        ref = best_of(lambda: getattr(sa, name)(sb))
        rows.append((f"{name} of two 1M-code regions", ours, f"set.{name}", ref, target))
    return rows


def insertion():
    rng = random.Random(2)
    rows = []
    per_code = {}
    for n in (10_000, 1_000_000):
        codes = rng.sample(range(1 << 62), n)

        def fill_region():
            r = QuadrelRegion(9)
            add = r.add_code
            for c in codes:
                add(c)

        def fill_set():
            s = set()
            add = s.add
            for c in codes:
                add(c)

        ours, ref = best_of(fill_region, 3), best_of(fill_set, 3)
        per_code[n] = ours / n
        rows.append((f"{n:,} add_code calls, random order", ours, f"{n:,} set.add", ref, 1.5))
    rows.append(("add_code per call at 1M vs at 10k", per_code[1_000_000], "per call at 10k",
                 per_code[10_000], 1.5))
    return rows


def queries(n=1_000_000):
    rng = random.Random(3)
    codes = rng.sample(range(1 << 62), n)
    region, pyset = QuadrelRegion.from_codes(codes, 32), set(codes)
    # Many different probes, so that each lookup meets the memory as a real
    # workload does; and one repeated probe, which keeps everything cached.
    probes = rng.sample(codes, 200_000)

    def probe_all(f):
        return lambda: [f(c) for c in probes]

    g = {"contains": region.contains, "has": pyset.__contains__, "c": probes[0]}
    rows = [("contains on 1M codes, 200k distinct probes",
             best_of(probe_all(region.contains)) / len(probes), "set.__contains__",
             best_of(probe_all(pyset.__contains__)) / len(probes), 2.0),
            ("contains on 1M codes, one repeated probe", per_call("contains(c)", globals=g),
             "set.__contains__", per_call("has(c)", globals=g), 2.0)]
    ordered = sorted(codes)
    rows.append(("to_strings of 1M codes", best_of(region.to_strings, 3), "list(map(str, xs))",
                 best_of(lambda: list(map(str, ordered)), 3), 0.5))
    lngs = [rng.uniform(-180, 180) for _ in range(n)]
    lats = [rng.uniform(-90, 90) for _ in range(n)]
    rows.append(("to_coordinates of 1M codes", best_of(region.to_coordinates, 3), "list(zip(a, b))",
                 best_of(lambda: list(zip(lngs, lats)), 3), 1.5))
    rows.append(("codes read of 1M codes", best_of(lambda: region.codes, 3), "set(xs)",
                 best_of(lambda: set(ordered), 3), None))
    return rows


MEMORY_PROBE = """
import resource, sys
from quadrel import QuadrelRegion
def rss():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * resource.getpagesize()
n = int(sys.argv[1])
before = rss()
r = QuadrelRegion.from_rectangle(0.0, 0.0, 10.0, 10.0, 33)  # 10,001 x 10,001 samples
after = rss()
print(r.size(), after - before)
"""


def memory():
    out = subprocess.run([sys.executable, "-c", MEMORY_PROBE, "0"], capture_output=True, text=True,
                         check=True).stdout.split()
    size, grown = int(out[0]), int(out[1])
    print(f"\nMemory: a region of {size:,} codes adds {grown / size:.2f} bytes per code "
          f"(target at most 10)")


def run():
    table("Regions (reference: Python doing the same job, same run)",
          walk() + algebra() + insertion() + queries())
    memory()


if __name__ == "__main__":
    from common import conditions
    print(conditions())
    run()
