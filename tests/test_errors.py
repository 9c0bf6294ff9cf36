"""quadrel_errors.AbortException: one class per process, the one quadrel
raises, which callers can name and catch, and which pickles by reference so
that process pools and Dask clusters carry it back to the caller with its
message. Pickles of regions and cells need no import beyond quadrel."""

import concurrent.futures
import multiprocessing
import pickle
import subprocess
import sys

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
def test_pickles_by_reference(protocol):
    error = raises_abort(mismatch)
    data = pickle.dumps(error, protocol=protocol)
    assert b"quadrel_errors" in data and b"AbortException" in data
    again = pickle.loads(data)
    assert type(again) is quadrel_errors.AbortException and again.args == (MESSAGE,)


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
assert type(abort) is quadrel_errors.AbortException, type(abort)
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
    assert type(info.value) is quadrel_errors.AbortException


def test_multiprocessing_pool_carries_a_caught_one_back():
    # multiprocessing.Pool's workers catch only Exception: a BaseException
    # that leaves a task ends the worker and its result never comes. A task
    # that catches AbortException itself hands it back like any value.
    with multiprocessing.get_context("spawn").Pool(1) as pool:
        error = pool.apply_async(caught_mismatch).get(timeout=120)
    assert type(error) is quadrel_errors.AbortException and error.args == (MESSAGE,)


@pytest.mark.skipif(SANITIZED, reason="a cluster of worker processes under the sanitizer is too slow")
def test_dask_cluster_carries_it_back():
    # The worker reports the task as erred with the exception itself, which
    # reaches the client pickled by reference. The client's synchronous
    # result() runs on an event loop that lets only Exception through, so
    # the exception is asked for as such, or awaited by an asynchronous client.
    pytest.importorskip("dask")
    distributed = pytest.importorskip("distributed")
    import asyncio

    a, b = QuadrelRegion.from_codes([1, 2], 10), QuadrelRegion.from_codes([2], 11)
    with distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True, dashboard_address=None) as cluster:
        with distributed.Client(cluster) as client:
            future = client.submit(lambda x, y: x.union(y), a, b)
            error = future.exception(timeout=120)
            status = future.status
            ok = client.submit(lambda x, y: x.union(y), a, QuadrelRegion.from_codes([3], 10)).result(timeout=120)

        async def awaited():
            async with distributed.Client(cluster.scheduler_address, asynchronous=True) as aclient:
                try:
                    await aclient.submit(lambda x, y: x.union(y), a, b, pure=False)
                except quadrel_errors.AbortException as caught:
                    return caught
            return None

        again = asyncio.run(awaited())
    assert status == "error"
    assert type(error) is quadrel_errors.AbortException and error.args == (MESSAGE,)
    assert type(again) is quadrel_errors.AbortException and again.args == (MESSAGE,)
    assert ok.codes == {1, 2, 3} and ok.level == 10
    assert quadrel.spatial_analysis.jaccard_similarity(ok, a) == 2 / 3
