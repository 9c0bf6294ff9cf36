"""Ctrl-C during the set algebra, the predicates, the measures and the
writers.

Each of these walks whole code sets (or writes out what they hold), so on
large regions it runs for a good part of a second or longer; a pending
interrupt must end it within well under a second, not when it returns, and
leave the operands as they were.

Every case runs in a child interpreter under an address-space limit (the
operands take a couple of GB). The child times the call once uninterrupted
(T), then calls it again with a timer that fires at T/5 and raises
KeyboardInterrupt from its handler, the way the default SIGINT handler does.
The interrupt must be answered within min(1 s, T/2) of the timer: a call that
only noticed it on returning would answer about 4T/5 late. The operands keep
their sizes and a sample of their codes after each case, and checksums of
all their codes after the last.

Operands: random codes, which no chunk gathers, so that every merge walks
them code by code; a stride-4 stretch with codes of another lattice inside
its range, which the walk writes out with the stretch's members; and for the writers, random codes and their
byte form, and squares whose outline or cells are millions of rectangles.
"""

import json
import os
import signal
import subprocess
import sys
import textwrap

import pytest

from support import SANITIZED

pytest.importorskip("numpy")

pytestmark = [
    pytest.mark.skipif(SANITIZED, reason="the sanitizer reserves far more address space than the limit allows"),
    pytest.mark.skipif(not hasattr(signal, "setitimer"), reason="needs interval timers"),
]

# What each child builds: regions a and b (and c for some measures) from
# NumPy ranges, which convert without a Python int per code.
OPERANDS = {
    # 2 x 30M random codes, disjoint (so that no predicate stops early):
    # 250 MB each.
    "plain": """
        N = 30_000_000
        pool = np.random.default_rng(1).integers(0, 2**64 - 1, 2 * N, dtype=np.uint64, endpoint=True)
        a = qn.region_from_codes(pool[:N], 32)
        b = qn.region_from_codes(pool[N:], 32).difference(a)
        del pool
        regions = {"a": a, "b": b}
    """,
    # a: one stretch of 45M members (stride 4) holding 15M codes b of
    # another residue in its range. Their intersection and difference are
    # told from the two lattices alone (no member in common); their union
    # and symmetric difference write every code of both out.
    "runs": """
        M = 15_000_000
        a = qn.region_from_codes(np.arange(0, 12 * M, 4, dtype=np.uint64), 32)
        b = qn.region_from_codes(np.arange(1, 12 * M, 12, dtype=np.uint64), 32)
        regions = {"a": a, "b": b}
    """,
    # 20M random codes and their byte form, and 5M of them as a set of ints;
    # a square of level 24 whose outline is 3.2M rectangles (the
    # never-encoded second values cut it), one of level 21 whose cells are
    # 130,000 features, and a degree of 13M codes, as many texts.
    "writers": """
        N = 20_000_000
        pool = np.random.default_rng(2).integers(0, 2**64 - 1, N, dtype=np.uint64, endpoint=True)
        a = qn.region_from_codes(pool, 32)
        quarter = qn.region_from_codes(pool[: N // 4], 32)
        del pool
        square = qn.QuadrelRegion.from_rectangle(0.0, 0.0, 0.5, 0.5, 24)
        cells = qn.QuadrelRegion.from_rectangle(0.0, 0.0, 0.1, 0.1, 21)
        degree = qn.QuadrelRegion.from_rectangle(116.0, 39.0, 117.0, 40.0, 21)
        regions = {"a": a, "quarter": quarter, "cells": cells, "degree": degree}
        # Too many codes (207M) to fingerprint: writers only read it.
        extra = {"square": square, "data": qio.to_bytes(a), "pickled": pickle.dumps(a)}
    """,
}

# One row per operation, predicate and measure: operands, the call.
CASES = [
    ("plain", "a.intersection(b)"),
    ("plain", "a.union(b)"),
    ("plain", "a.difference(b)"),
    ("plain", "a.symmetric_difference(b)"),
    ("plain", "b.complement(a)"),
    ("plain", "a.is_subset(a)"),
    ("plain", "a.is_superset(a)"),
    ("plain", "a.intersects(b)"),
    ("plain", "a.is_disjoint(b)"),
    ("plain", "sa.jaccard_similarity(a, b)"),
    ("plain", "sa.overlap_ratio(a, b)"),
    ("plain", "sa.compactness(a)"),
    ("runs", "a.union(b)"),
    ("runs", "a.symmetric_difference(b)"),
    ("writers", "qio.to_bytes(a)"),
    ("writers", "qio.from_bytes(data)"),
    ("writers", "pickle.dumps(a)"),
    ("writers", "pickle.loads(pickled)"),
    ("writers", "qio.to_geojson(square, merge=True)"),
    ("writers", "qio.to_geojson(cells)"),
    ("writers", "degree.to_strings()"),
    ("writers", "quarter.codes"),
]

LIMIT = 3 * 2**30  # address space of a child

CHILD = """
    import json, pickle, resource, signal, sys, time
    resource.setrlimit(resource.RLIMIT_AS, ({limit}, {limit}))
    import numpy as np
    import quadrel_io as qio
    import quadrel_numpy as qn
    import spatial_analysis as sa

    extra = {{}}
    {operands}

    def fingerprint(r):
        codes = qn.region_codes(r)
        mixed = codes * np.uint64(0x9E3779B97F4A7C15)
        return [r.size(), int(np.bitwise_xor.reduce(mixed)), int(np.add.reduce(mixed))]

    # After each case: the sizes and a sample of codes (cheap); after the
    # last: checksums of every code.
    def glance(r, sample):
        return r.size() == sample[0] and all(r.contains(code) for code in sample[1])

    def alarm(signum, frame):
        raise KeyboardInterrupt

    # The call with a timer at `delay`: ("finished", its time) or
    # ("interrupted", how long after the timer it gave up).
    def attempt(run, delay):
        signal.setitimer(signal.ITIMER_REAL, delay)
        start = time.monotonic()
        try:
            try:
                run()
                return "finished", time.monotonic() - start
            finally:
                signal.setitimer(signal.ITIMER_REAL, 0)
        except KeyboardInterrupt:
            return "interrupted", time.monotonic() - start - delay

    signal.signal(signal.SIGALRM, alarm)
    before = {{name: fingerprint(r) for name, r in regions.items()}}
    samples = {{name: (r.size(), [int(x) for x in qn.region_codes(r)[::r.size() // 1000 + 1]])
               for name, r in regions.items()}}
    for call in {calls!r}:
        run = eval("lambda: " + call, dict(regions, **extra, sa=sa, qio=qio, pickle=pickle))
        start = time.monotonic()
        run()
        whole = time.monotonic() - start
        verdict, seconds = attempt(run, whole / 5)
        if verdict == "finished" and seconds < whole / 5:
            # Done before the timer: the first timing was slowed down by
            # something else; time it afresh.
            whole = seconds
            verdict, seconds = attempt(run, whole / 5)
        unchanged = all(glance(r, samples[name]) for name, r in regions.items())
        print(json.dumps([call, whole, verdict, seconds, unchanged]), flush=True)
    print(json.dumps(all(fingerprint(r) == before[name] for name, r in regions.items())))
"""


@pytest.mark.parametrize("operands", sorted(OPERANDS))
def test_interrupted_within_a_fraction_of_the_call(operands):
    calls = [call for group, call in CASES if group == operands]
    source = textwrap.dedent(CHILD).format(
        limit=LIMIT, operands=textwrap.dedent(OPERANDS[operands]).strip(), calls=calls)
    env = dict(os.environ, OPENBLAS_NUM_THREADS="1", OMP_NUM_THREADS="1")
    done = subprocess.run([sys.executable, "-c", source], capture_output=True, text=True, timeout=600, env=env)
    assert done.returncode == 0, done.stderr
    *rows, all_unchanged = [json.loads(line) for line in done.stdout.splitlines()]
    assert [row[0] for row in rows] == calls
    faults = [] if all_unchanged else ["the codes of the operands changed"]
    for call, whole, verdict, late, unchanged in rows:
        if verdict != "interrupted":
            faults.append(f"{call}: ran to the end ({whole:.2f} s) despite the interrupt at {whole / 5:.2f} s")
        elif late > min(1.0, whole / 2):
            faults.append(f"{call}: interrupt answered {late:.2f} s late (call takes {whole:.2f} s)")
        if not unchanged:
            faults.append(f"{call}: operands changed (size or sampled codes)")
    assert not faults, "\n".join(faults)


# The exports to Python containers, whose partial result is what makes an
# answer late: a set of random codes' ints or a list of (lng, lat) tuples
# stopped near its end holds most of its items, and freeing them costs a
# good part of making them (a set of ints more than half). The child grows
# the region until the export takes a second and a half, times freeing a
# whole result (D), and stops the export at 7/10 of its length: the answer
# must come within min(1 s, T/2) and within D/2, which a caller that
# freed the partial result before returning could not meet (0.7 D).
EXPORT_CHILD = """
    import json, resource, signal, time
    resource.setrlimit(resource.RLIMIT_AS, ({limit}, {limit}))
    import numpy as np
    import quadrel_numpy as qn

    def alarm(signum, frame):
        raise KeyboardInterrupt

    signal.signal(signal.SIGALRM, alarm)
    n = 1 << 20
    while True:
        codes = np.random.default_rng(3).integers(0, 2**64 - 1, n, dtype=np.uint64, endpoint=True)
        r = qn.region_from_codes(codes, 32)
        del codes
        run = lambda: {call}
        start = time.monotonic()
        result = run()
        whole = time.monotonic() - start
        start = time.monotonic()
        del result
        drop = time.monotonic() - start
        if whole >= 1.5 or n >= {most}:
            break
        n *= 2
    verdict = "finished"
    for _ in range(3):
        signal.setitimer(signal.ITIMER_REAL, 0.7 * whole)
        start = time.monotonic()
        try:
            try:
                result = run()
                whole = time.monotonic() - start
                del result
            finally:
                signal.setitimer(signal.ITIMER_REAL, 0)
        except KeyboardInterrupt:
            verdict, late = "interrupted", time.monotonic() - start - 0.7 * whole
            break
    # The region is whole, and the next export runs as usual.
    print(json.dumps([n, whole, drop, verdict, late if verdict == "interrupted" else None,
                      len(run()) == r.size() == n]))
"""

# Ints and a set's table take about 85 bytes a code, points about 140:
# the region grows to at most 16M codes, under a limit of 4 GB.
EXPORTS = {"codes": "r.codes", "to_coordinates": "r.to_coordinates()"}
EXPORT_LIMIT, MOST_CODES = 4 * 2**30, 1 << 24


@pytest.mark.parametrize("name", sorted(EXPORTS))
def test_export_to_python_containers_answers_before_freeing(name):
    source = textwrap.dedent(EXPORT_CHILD).format(limit=EXPORT_LIMIT, call=EXPORTS[name], most=MOST_CODES)
    done = subprocess.run([sys.executable, "-c", source], capture_output=True, text=True, timeout=600)
    assert done.returncode == 0, done.stderr
    n, whole, drop, verdict, late, intact = json.loads(done.stdout)
    assert verdict == "interrupted", f"{n} codes: ran to the end ({whole:.2f} s) three times"
    assert late < min(1.0, whole / 2, drop / 2), (
        f"{n} codes: answered {late:.3f} s after the signal (export {whole:.2f} s, freeing it {drop:.2f} s)")
    assert intact
