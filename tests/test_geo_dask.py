"""A ZoneIndex sent to Dask workers, as the README shows: a dataframe of
points labelled partition by partition on a cluster of two worker
processes (the index scattered to both) and on the threaded scheduler,
against the labels of the same index in this process."""

import os

import pytest

np = pytest.importorskip("numpy")
pd = pytest.importorskip("pandas")
dd = pytest.importorskip("dask.dataframe")
distributed = pytest.importorskip("distributed")
pytest.importorskip("shapely")

import quadrel_geo  # noqa: E402
from shapely.geometry import MultiPolygon, Polygon, box  # noqa: E402

ZONES = [
    box(0.0, 0.0, 10.0, 10.0),
    Polygon([(5.0, 5.0), (15.0, 5.0), (15.0, 15.0)], [[(9.0, 7.0), (12.0, 7.0), (12.0, 9.0)]]),
    MultiPolygon([box(-10.0, -10.0, -5.0, -5.0), box(-4.0, -4.0, -1.0, -1.0)]),
]


@pytest.fixture(scope="module")
def points():
    rng = np.random.default_rng(5)
    frame = pd.DataFrame({"lng": rng.uniform(-12, 17, 40_000), "lat": rng.uniform(-12, 17, 40_000)})
    # Some points on the zones' edges and vertices.
    frame.iloc[:4] = [[0.0, 5.0], [10.0, 10.0], [5.0, 5.0], [-5.0, -7.5]]
    return frame


def labelled(points, index_or_future):
    frame = dd.from_pandas(points, npartitions=8)
    labels = frame.map_partitions(
        lambda part, index: pd.Series(index.label(part["lng"].to_numpy(), part["lat"].to_numpy()), index=part.index),
        index_or_future, meta=("zone", "int64"))
    return labels.compute().to_numpy()


def test_on_a_cluster_of_two_worker_processes(points):
    index = quadrel_geo.ZoneIndex(ZONES)
    want = index.label(points["lng"].to_numpy(), points["lat"].to_numpy())
    assert (want >= 0).any() and (want == -1).any()
    with distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True,
                                  dashboard_address=None) as cluster, distributed.Client(cluster) as client:
        future = client.scatter(index, broadcast=True)
        got = labelled(points, future)
        pids = client.run(os.getpid)
    assert len(set(pids.values())) == 2 and os.getpid() not in pids.values()
    assert np.array_equal(got, want)


def test_on_the_threaded_scheduler(points):
    index = quadrel_geo.ZoneIndex(ZONES, level=12)
    import dask

    with dask.config.set(scheduler="threads"):
        got = labelled(points, index)
    assert np.array_equal(got, index.label(points["lng"].to_numpy(), points["lat"].to_numpy()))
