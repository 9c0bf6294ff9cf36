"""Timing: the best of several runs, with the garbage collector off during
the timed span as timeit does, and the result freed outside it, so that a
figure is what making the result costs. The repeat count fits a budget per
figure (about a second; a fraction of that in quick mode)."""

import gc
import time
import timeit

_quick = False


def configure(quick):
    global _quick
    _quick = quick


def quick():
    return _quick


def _repeats(first, min_repeat, max_repeat):
    budget = 0.15 if _quick else 1.0
    return max(1 if _quick else min_repeat, min(max_repeat, int(budget / max(first, 1e-9))))


def seconds(fn, items, min_repeat=3, max_repeat=25, inspect=None):
    """Best wall time per item of fn(); what fn returns is dropped untimed,
    after `inspect` (when given) has seen the first result."""
    def once():
        t0 = time.perf_counter()
        result = fn()
        elapsed = time.perf_counter() - t0
        nonlocal inspect
        if inspect is not None:
            inspect(result)
            inspect = None
        del result
        return elapsed

    gc.collect()
    gc.disable()
    try:
        first = once()
        return min([first] + [once() for _ in range(_repeats(first, min_repeat, max_repeat))]) / items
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
