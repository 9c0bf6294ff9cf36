"""Timing: the best of several runs, with the garbage collector off during
the timed span as timeit does, and the result freed outside it, so that a
figure is what making the result costs. The repeat count fits a budget per
figure (about a second; a fraction of that in quick mode), and the rows of
one operation are timed in turns."""

import gc
import time
import timeit
from collections.abc import Callable
from dataclasses import dataclass

_quick = False


def configure(quick):
    global _quick
    _quick = quick


def quick():
    return _quick


def _repeats(first, min_repeat, max_repeat):
    budget = 0.15 if _quick else 1.0
    return max(1 if _quick else min_repeat, min(max_repeat, int(budget / max(first, 1e-9))))


@dataclass
class Job:
    """One function to time: fn() makes `items` items; `inspect`, when
    given, sees the first result (untimed)."""
    fn: Callable
    items: int
    min_repeat: int = 3
    inspect: Callable | None = None


ROUNDS = 3


def interleaved(jobs, max_repeat=25):
    """Best wall time per item of each job. Every job runs once; then, for
    a few rounds, each job in turn runs its share of its repeats back to
    back. A slower or faster spell of a shared machine thus falls on all
    jobs alike, so the ratios between them hold up, while the runs after
    the first of each turn find their data in the caches, as repeated runs
    of one job would. What a run returns is dropped outside the timed
    span."""
    def once(job):
        t0 = time.perf_counter()
        result = job.fn()
        elapsed = time.perf_counter() - t0
        if job.inspect is not None:
            job.inspect(result)
            job.inspect = None
        del result
        return elapsed

    gc.collect()
    gc.disable()
    try:
        best = [once(job) for job in jobs]
        left = [_repeats(t, job.min_repeat, max_repeat) for t, job in zip(best, jobs)]
        share = [-(-n // ROUNDS) for n in left]
        while any(left):
            for i, job in enumerate(jobs):
                for _ in range(min(left[i], share[i])):
                    best[i] = min(best[i], once(job))
                    left[i] -= 1
        return [t / job.items for t, job in zip(best, jobs)]
    finally:
        gc.enable()


def per_call(stmt, namespace):
    """Best time of one execution of `stmt` (timeit's autorange loop), for
    operations too short to time one by one."""
    timer = timeit.Timer(stmt, globals=namespace)
    number, _ = timer.autorange()
    return min(timer.repeat(repeat=3 if _quick else 7, number=number)) / number


def fmt(seconds):
    for unit, scale in (("s", 1), ("ms", 1e-3), ("us", 1e-6), ("ns", 1e-9)):
        if seconds >= scale:
            return f"{seconds / scale:.3g} {unit}"
    return f"{seconds / 1e-9:.3g} ns"
