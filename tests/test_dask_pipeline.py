"""The Dask example (examples/dask_pipeline.py) on a small dataset, on a
real cluster of two worker processes and on the threaded scheduler: its
counts, region and Jaccard similarity must equal a plain single-process
computation made here point by point."""

import collections
import glob
import importlib
import os
import pathlib
import subprocess
import sys

import pytest

dask = pytest.importorskip("dask")
distributed = pytest.importorskip("distributed")
pd = pytest.importorskip("pandas")
pytest.importorskip("pyarrow")

import quadrel  # noqa: E402

EXAMPLES = pathlib.Path(__file__).resolve().parent.parent / "examples"


@pytest.fixture(scope="module")
def example():
    """The example imported by name, here and in the worker processes
    (which inherit PYTHONPATH), so that its functions pickle by reference."""
    saved_path, saved_env = list(sys.path), os.environ.get("PYTHONPATH")
    sys.path.insert(0, str(EXAMPLES))
    os.environ["PYTHONPATH"] = os.pathsep.join([str(EXAMPLES)] + ([saved_env] if saved_env else []))
    try:
        yield importlib.import_module("dask_pipeline")
    finally:
        sys.path[:] = saved_path
        if saved_env is None:
            del os.environ["PYTHONPATH"]
        else:
            os.environ["PYTHONPATH"] = saved_env
        sys.modules.pop("dask_pipeline", None)


@pytest.fixture(scope="module")
def dataset(example, tmp_path_factory):
    return example.write_points(str(tmp_path_factory.mktemp("points")), points=30_000, partitions=6)


def single_process(directory, level, coarse_level):
    files = sorted(glob.glob(os.path.join(directory, "*.parquet")))
    halves = [set(), set()]
    counts = collections.Counter()
    for i, name in enumerate(files):
        frame = pd.read_parquet(name)
        for lng, lat in zip(frame["lng"].tolist(), frame["lat"].tolist()):
            halves[i >= len(files) // 2].add(quadrel.get_code(lng, lat, level))
            counts[quadrel.get_code(lng, lat, coarse_level)] += 1
    first, second = halves
    return dict(counts), first | second, len(first & second) / len(first | second)


@pytest.fixture(scope="module")
def expected(example, dataset):
    return single_process(dataset, example.LEVEL, example.COARSE_LEVEL)


def check(result, expected, level):
    counts, region, jaccard = result
    want_counts, want_codes, want_jaccard = expected
    assert counts == want_counts
    assert type(region) is quadrel.QuadrelRegion
    assert region.level == level and region.codes == want_codes
    assert jaccard == pytest.approx(want_jaccard, rel=1e-12)


def test_on_a_cluster_of_two_worker_processes(example, dataset, expected):
    with distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True,
                                  dashboard_address=None) as cluster, distributed.Client(cluster) as client:
        result = example.pipeline(dataset)
        pids = client.run(os.getpid)
    assert len(set(pids.values())) == 2 and os.getpid() not in pids.values()
    check(result, expected, example.LEVEL)


def test_on_the_threaded_scheduler(example, dataset, expected):
    with dask.config.set(scheduler="threads"):
        check(example.pipeline(dataset), expected, example.LEVEL)


def test_main_prints_a_report(example, capsys):
    assert example.main(["--points", "3000", "--partitions", "3", "--threads"]) == 0
    out = capsys.readouterr().out
    assert "points: 3,000 in" in out and "Jaccard similarity of the two halves" in out


def test_main_refuses_a_folder_that_holds_files(example, tmp_path, capsys):
    (tmp_path / "part-0000.parquet").write_bytes(b"left over")
    with pytest.raises(SystemExit) as info:
        example.main(["--points", "3000", "--partitions", "3", "--threads", "--data", str(tmp_path)])
    assert info.value.code == 2
    assert "is not empty" in capsys.readouterr().err
    assert example.main(["--points", "3000", "--partitions", "3", "--threads", "--data", str(tmp_path / "new")]) == 0


@pytest.mark.skipif(os.environ.get("QUADREL_SANITIZED") == "1",
                    reason="worker processes started by a script under the sanitizer report the interpreter's "
                           "own thread and float allocations still held at their exit")
def test_runs_as_a_script_whose_functions_travel_by_value(tmp_path):
    # Run as a script, the example's functions belong to __main__ and reach
    # the workers by value: they must use quadrel's classes through modules.
    done = subprocess.run([sys.executable, str(EXAMPLES / "dask_pipeline.py"), "--points", "3000", "--partitions", "3",
                           "--workers", "1", "--data", str(tmp_path / "points")],
                          capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stderr[-3000:]
    assert "points: 3,000 in" in done.stdout and "LocalCluster, 1 worker processes" in done.stdout
