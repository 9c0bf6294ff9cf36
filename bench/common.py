"""Timing helpers: every figure is the best of several repeats, and every
operation is reported as a ratio to a reference measured in the same run."""

import os
import platform
import sys
import time
import timeit


def per_call(stmt, setup="pass", globals=None, number=None, repeat=7):
    """Best time per execution of `stmt`, in seconds."""
    timer = timeit.Timer(stmt, setup=setup, globals=globals)
    if number is None:
        number, _ = timer.autorange()
    return min(timer.repeat(repeat=repeat, number=number)) / number


def best_of(fn, repeat=5):
    """Best wall time of fn() over `repeat` runs, in seconds."""
    best = float("inf")
    for _ in range(repeat):
        t0 = time.perf_counter()
        fn()
        best = min(best, time.perf_counter() - t0)
    return best


def conditions():
    return (f"Python {platform.python_version()} on {platform.machine()}, "
            f"{os.cpu_count()} CPUs, {platform.platform()}, {time.strftime('%Y-%m-%d')}")


def table(title, rows):
    """rows: (operation, quadrel seconds, reference name, reference seconds, target ratio or None)"""
    print(f"\n{title}")
    print(f"{'operation':44} {'quadrel':>11} {'reference':>34} {'ratio':>7} {'target':>7}")
    for name, ours, ref_name, ref, target in rows:
        ratio = ours / ref
        mark = "" if target is None else ("ok" if ratio <= target else "MISS")
        print(f"{name:44} {fmt(ours):>11} {ref_name + ' ' + fmt(ref):>34} {ratio:7.2f} "
              f"{'' if target is None else f'{target:.2f}':>7} {mark}")
    sys.stdout.flush()


def fmt(seconds):
    for unit, scale in (("s", 1), ("ms", 1e-3), ("us", 1e-6), ("ns", 1e-9)):
        if seconds >= scale:
            return f"{seconds / scale:.3g} {unit}"
    return f"{seconds / 1e-9:.3g} ns"
