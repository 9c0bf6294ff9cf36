"""quadrel_errors.AbortException: one class per process, the one quadrel
raises, which callers can name and catch. In another process it arrives as
RemoteAbortException, also an Exception, so that process pools and Dask
clusters carry it back to the caller with its message at once. Pickles of
regions and cells need no import beyond quadrel."""

import concurrent.futures
import copy
import multiprocessing
import pickle
import subprocess
import sys
import threading
import traceback

import pytest

import quadrel
import quadrel_errors
from quadrel import QuadrelRegion
from support import SANITIZED, raises_abort, run_python

MESSAGE = "Cannot compute union of regions with different levels"


def mismatch():
    """A level mismatch, raised where this runs."""
    return QuadrelRegion.from_codes([1, 2], 10).union(QuadrelRegion.from_codes([2], 11))


def caught_mismatch():
    """The abort exception of a level mismatch, caught and returned."""
    try:
        mismatch()
    except quadrel_errors.AbortException as error:
        return error
    return None


def test_the_raised_class_is_the_attribute():
    error = raises_abort(mismatch)
    assert type(error) is quadrel_errors.AbortException
    assert (type(error).__module__, type(error).__qualname__) == ("quadrel_errors", "AbortException")
    assert type(error).__bases__ == (BaseException,)
    assert error.args == (MESSAGE,)
    from quadrel_errors import AbortException

    assert AbortException is type(error)
    with pytest.raises(quadrel_errors.AbortException, match=MESSAGE):
        mismatch()
    assert "AbortException" in dir(quadrel_errors)
    with pytest.raises(AttributeError, match="has no attribute 'Other'"):
        quadrel_errors.Other  # noqa: B018


@pytest.mark.parametrize("protocol", range(pickle.HIGHEST_PROTOCOL + 1))
def test_pickles_as_an_abort_that_is_also_an_exception(protocol):
    error = raises_abort(mismatch)
    error.add_note("while merging")
    data = pickle.dumps(error, protocol=protocol)
    assert b"quadrel_errors" in data and b"RemoteAbortException" in data
    again = pickle.loads(data)
    remote = quadrel_errors.RemoteAbortException
    assert type(again) is remote and remote.__module__ == "quadrel_errors"
    assert isinstance(again, quadrel_errors.AbortException) and isinstance(again, Exception)
    assert again.args == (MESSAGE,) and str(again) == MESSAGE and again.__notes__ == ["while merging"]
    assert type(pickle.loads(pickle.dumps(again, protocol=protocol))) is remote
    # the class quadrel raises stays as it is
    assert type(error).__bases__ == (BaseException,) and not isinstance(error, Exception)


def test_a_copy_is_the_same_kind_of_abort():
    error = raises_abort(mismatch)
    for copied in (copy.copy(error), copy.deepcopy(error)):
        assert type(copied) is quadrel_errors.RemoteAbortException and copied.args == (MESSAGE,)


@pytest.mark.parametrize("first", ["raised", "asked for"])
def test_one_class_whichever_comes_first(first):
    # In a fresh process the class is made on first need: by a failure, or
    # by the first access to quadrel_errors.AbortException. Either way it is
    # one class, and nothing is made by importing alone.
    out, _ = run_python(
        f"""
        import quadrel, quadrel_errors
        print("AbortException" in vars(quadrel_errors))
        def fail():
            quadrel.QuadrelRegion(1).union(quadrel.QuadrelRegion(2))
        if {first!r} == "asked for":
            kind = quadrel_errors.AbortException
        try:
            fail()
        except BaseException as error:
            raised = type(error)
        if {first!r} == "raised":
            kind = quadrel_errors.AbortException
        print(raised is kind, raised is quadrel_errors.AbortException, hasattr(quadrel, "AbortException"))
        """
    )
    assert out.split("\n")[:2] == ["False", "True True False"]


def test_report_on_standard_error_stays():
    done = subprocess.run(
        [sys.executable, "-c", "import quadrel\ntry:\n quadrel.QuadrelRegion(1).union(quadrel.QuadrelRegion(2))\n"
                               "except BaseException:\n pass"],
        capture_output=True, text=True, timeout=60,
    )
    assert done.returncode == 0
    assert done.stderr.startswith(f"quadrel: {MESSAGE} (at src/")


# ---------------------------------------------------------------------------
# Across processes


FRESH_WRITER = """
import pickle, sys
import quadrel
assert "quadrel_io" not in sys.modules and "quadrel_errors" not in sys.modules
region = quadrel.QuadrelRegion.from_codes([7, 8, 2**64 - 1], 12)
cell = quadrel.QuadrelCell(9, 4)
try:
    region.union(quadrel.QuadrelRegion(3))
except BaseException as error:
    abort = error
sys.stdout.buffer.write(pickle.dumps([region, cell, abort]))
"""

FRESH_READER = """
import pickle, sys
region, cell, abort = pickle.loads(sys.stdin.buffer.read())
import quadrel_errors
assert type(abort) is quadrel_errors.RemoteAbortException, type(abort)
assert isinstance(abort, quadrel_errors.AbortException) and isinstance(abort, Exception)
print(sorted(region.codes), region.level, cell.code, cell.level, abort.args[0])
"""


def test_pickles_across_fresh_processes_that_imported_only_quadrel():
    written = subprocess.run([sys.executable, "-c", FRESH_WRITER], capture_output=True, timeout=60)
    assert written.returncode == 0, written.stderr
    read = subprocess.run([sys.executable, "-c", FRESH_READER], input=written.stdout, capture_output=True,
                          timeout=60)
    assert read.returncode == 0, read.stderr
    assert read.stdout.decode().strip() == f"[7, 8, {2**64 - 1}] 12 9 4 Cannot compute union of regions with " \
                                            "different levels"


def test_process_pool_executor_carries_it_back():
    with concurrent.futures.ProcessPoolExecutor(max_workers=1, mp_context=multiprocessing.get_context("spawn")) as pool:
        future = pool.submit(mismatch)
        with pytest.raises(quadrel_errors.AbortException, match=MESSAGE) as info:
            future.result(timeout=120)
        # and the pool is still usable
        assert pool.submit(caught_mismatch).result(timeout=120).args == (MESSAGE,)
    assert type(info.value) is quadrel_errors.RemoteAbortException


def union_of(pair):
    return pair[0].union(pair[1])


def test_multiprocessing_pool_carries_it_back_through_catchable():
    # multiprocessing.Pool's workers catch only Exception: a BaseException
    # that leaves a task ends the worker and its result never comes.
    # catchable() turns the abort into RemoteAbortException inside the task.
    a, b, c = (QuadrelRegion.from_codes([1, 2], 10), QuadrelRegion.from_codes([2], 11),
               QuadrelRegion.from_codes([3], 10))
    with multiprocessing.get_context("spawn").Pool(1) as pool:
        task = quadrel_errors.catchable(union_of)
        with pytest.raises(quadrel_errors.AbortException, match=MESSAGE) as info:
            pool.map_async(task, [(a, c), (a, b)], chunksize=1).get(timeout=120)
        # the worker lived on, and a caught abort comes back as a value
        assert pool.apply_async(task, ((a, c),)).get(timeout=120).codes == {1, 2, 3}
        assert pool.apply_async(caught_mismatch).get(timeout=120).args == (MESSAGE,)
    assert type(info.value) is quadrel_errors.RemoteAbortException


def test_catchable_changes_only_the_abort():
    def fails(kind):
        raise kind("no")

    assert quadrel_errors.catchable(divmod)(7, 2) == (3, 1)
    with pytest.raises(quadrel_errors.RemoteAbortException, match=MESSAGE) as info:
        quadrel_errors.catchable(mismatch)()
    assert info.value.__cause__ is None and info.value.__suppress_context__
    assert "mismatch" in [frame.name for frame in traceback.extract_tb(info.value.__traceback__)]
    for kind in (ValueError, KeyboardInterrupt, quadrel_errors.RemoteAbortException):
        with pytest.raises(kind) as info:
            quadrel_errors.catchable(fails)(kind)
        assert type(info.value) is kind
    with pytest.raises(TypeError, match="catchable\\(\\) needs a callable, not 'int'"):
        quadrel_errors.catchable(5)


def on_a_thread(call, *args, timeout=120):
    """call(*args) on a daemon thread, for a call without a timeout of its
    own: its result or its exception, or TimeoutError when it has not
    returned after `timeout` seconds (the thread is then left behind)."""
    outcome = []

    def run():
        try:
            outcome.append((True, call(*args)))
        except BaseException as error:  # noqa: B036
            outcome.append((False, error))

    thread = threading.Thread(target=run, daemon=True)
    thread.start()
    thread.join(timeout)
    if not outcome:
        raise TimeoutError(f"{call.__name__}() gave nothing in {timeout} s")
    returned, value = outcome[0]
    if not returned:
        raise value
    return value


@pytest.mark.skipif(SANITIZED, reason="a cluster of worker processes under the sanitizer is too slow")
def test_dask_cluster_raises_it_at_once():
    # The worker reports the task as erred with the exception pickled; the
    # client re-raises it inside its event loop, which carries an Exception
    # to result() and compute() but stops at a BaseException (the call then
    # waited for its whole timeout). The timeouts here are only a bound for
    # a loaded machine: the answer comes in milliseconds.
    dask = pytest.importorskip("dask")
    distributed = pytest.importorskip("distributed")
    import asyncio

    a, b = QuadrelRegion.from_codes([1, 2], 10), QuadrelRegion.from_codes([2], 11)
    caught = {}
    with distributed.LocalCluster(n_workers=1, threads_per_worker=1, processes=True, dashboard_address=":0") as cluster:
        with distributed.Client(cluster) as client:
            with pytest.raises(quadrel_errors.AbortException, match=MESSAGE) as info:
                client.submit(lambda x, y: x.union(y), a, b).result(timeout=120)
            caught["result()"] = info.value
            future = client.submit(lambda x, y: x.union(y), a, b, pure=False)
            caught["exception()"] = future.exception(timeout=120)
            assert future.status == "error"
            with pytest.raises(quadrel_errors.AbortException, match=MESSAGE) as info:
                on_a_thread(dask.compute, dask.delayed(lambda x, y: x.union(y))(a, b))
            caught["compute()"] = info.value
            ok = client.submit(lambda x, y: x.union(y), a, QuadrelRegion.from_codes([3], 10)).result(timeout=120)

        async def awaited():
            async with distributed.Client(cluster.scheduler_address, asynchronous=True) as aclient:
                try:
                    await aclient.submit(lambda x, y: x.union(y), a, b, pure=False)
                except quadrel_errors.AbortException as error:
                    return error
            return None

        caught["await"] = asyncio.run(awaited())
    for how, error in caught.items():
        assert type(error) is quadrel_errors.RemoteAbortException and error.args == (MESSAGE,), how
    assert ok.codes == {1, 2, 3} and ok.level == 10
    assert quadrel.spatial_analysis.jaccard_similarity(ok, a) == 2 / 3
