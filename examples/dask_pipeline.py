"""Points to regions at scale with Dask.

Writes a partitioned Parquet dataset of points scattered around a few real
cities, reads it with dask.dataframe, encodes each partition to grid codes,
counts the points per coarse cell, builds one region per partition and
combines the regions by a tree of unions, then prints the result and the
Jaccard similarity of the regions of the two halves of the data.

    python examples/dask_pipeline.py                   # 2 worker processes
    python examples/dask_pipeline.py --workers 4
    python examples/dask_pipeline.py --threads         # threaded scheduler
    python examples/dask_pipeline.py --points 500000 --partitions 8 --data /tmp/points

--data names a folder that is missing or empty: the dataset is the Parquet
files found there, so a folder that already holds files is refused rather
than read together with them.

Regions and cells travel between processes as pickles, which importing
quadrel enables. The classes themselves report `builtins` as their module,
so code shipped to workers by value reaches them through the module
(quadrel.QuadrelRegion), never as a global name.

Encodes with quadrel_numpy. Needs dask[distributed], pandas, pyarrow and
numpy (the `examples` extra).
"""

import argparse
import os
import sys
import tempfile
import time

import numpy as np
import pandas as pd

import quadrel
import quadrel_io
import quadrel_numpy
import spatial_analysis

# (name, longitude, latitude) of the centres the points are scattered around.
CITIES = [
    ("Beijing", 116.3975, 39.9087),
    ("Shanghai", 121.4737, 31.2304),
    ("Delhi", 77.2090, 28.6139),
    ("Paris", 2.3522, 48.8566),
    ("New York", -74.0060, 40.7128),
    ("Sao Paulo", -46.6333, -23.5505),
    ("Sydney", 151.2093, -33.8688),
    ("Nairobi", 36.8219, -1.2921),
]

LEVEL = 15           # cells of one minute: the regions
COARSE_LEVEL = 10    # cells of 32 minutes: the counts


def write_points(directory, points, partitions, seed=2026):
    """One Parquet file per partition, each with columns lng, lat, city;
    each city's points scatter normally (0.05 degree) around its centre."""
    os.makedirs(directory, exist_ok=True)
    per = [points // partitions + (i < points % partitions) for i in range(partitions)]
    for i, n in enumerate(per):
        rng = np.random.default_rng([seed, i])
        which = rng.integers(0, len(CITIES), n)
        centres = np.array([(lng, lat) for _, lng, lat in CITIES])[which]
        spread = rng.normal(0.0, 0.05, (n, 2))
        frame = pd.DataFrame({
            "lng": centres[:, 0] + spread[:, 0],
            "lat": centres[:, 1] + spread[:, 1],
            "city": pd.Categorical.from_codes(which, [name for name, _, _ in CITIES]),
        })
        frame.to_parquet(os.path.join(directory, f"part-{i:04d}.parquet"), index=False)
    return directory


def encode_partition(frame, level, coarse_level):
    codes = quadrel_numpy.get_code(frame["lng"].to_numpy(), frame["lat"].to_numpy(), level)
    # The cell of each point at the coarse level: the same code with the
    # bits below that level cleared.
    return pd.DataFrame({"code": codes, "cell": quadrel_numpy.coarsen(codes, coarse_level)}, index=frame.index)


def region_of_partition(frame, level):
    return quadrel_numpy.region_from_codes(frame["code"].to_numpy(), level)


def union_of(a, b):
    return a.union(b)


def tree_union(regions):
    """Combine delayed regions pairwise, level by level: log2(n) rounds."""
    import dask
    while len(regions) > 1:
        paired = [dask.delayed(union_of)(regions[i], regions[i + 1]) for i in range(0, len(regions) - 1, 2)]
        if len(regions) % 2:
            paired.append(regions[-1])
        regions = paired
    return regions[0]


def pipeline(directory, level=LEVEL, coarse_level=COARSE_LEVEL):
    """The whole computation on the current Dask scheduler; returns (points
    per coarse cell as a dict, the combined region, the Jaccard similarity
    of the regions of the two halves of the partitions)."""
    import dask
    import dask.dataframe as dd

    points = dd.read_parquet(directory, columns=["lng", "lat"])
    meta = pd.DataFrame({"code": pd.Series(dtype="uint64"), "cell": pd.Series(dtype="uint64")})
    # Encoded once, kept by the workers for the two computations below.
    encoded = points.map_partitions(encode_partition, level, coarse_level, meta=meta).persist()
    counts = encoded.groupby("cell")["code"].count(split_out=1).compute()  # a tree reduction, no shuffle

    regions = [dask.delayed(region_of_partition)(part, level) for part in encoded.to_delayed()]
    half = max(1, len(regions) // 2)
    whole = tree_union(regions)
    first, second = tree_union(regions[:half]), tree_union(regions[half:] or regions[:half])
    jaccard = dask.delayed(spatial_analysis.jaccard_similarity)(first, second)
    whole, jaccard = dask.compute(whole, jaccard)
    return {int(cell): int(n) for cell, n in counts.items()}, whole, float(jaccard)


def warm_up():
    """Imports on a worker what its first tasks need, so that the timing
    measures the pipeline rather than the workers' start-up."""
    import dask.dataframe  # noqa: F401
    import pyarrow.parquet  # noqa: F401

    import quadrel_numpy  # noqa: F401


def report(counts, region, jaccard, seconds):
    print(f"points: {sum(counts.values()):,} in {len(counts):,} cells of level {COARSE_LEVEL}")
    for cell, n in sorted(counts.items(), key=lambda kv: -kv[1])[:5]:
        lng, lat = quadrel.decode_by_mortix(cell)
        print(f"  {quadrel.to_string(cell, COARSE_LEVEL)}  ({lng:9.4f}, {lat:8.4f})  {n:,} points")
    size = len(quadrel_io.to_bytes(region))
    print(f"region: {region.size():,} cells of level {region.level}, {size:,} bytes as quadrel_io.to_bytes")
    print(f"Jaccard similarity of the two halves: {jaccard:.4f}")
    print(f"pipeline: {seconds:.2f} s")


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--points", type=int, default=2_000_000)
    parser.add_argument("--partitions", type=int, default=16)
    parser.add_argument("--workers", type=int, default=2, help="worker processes of a LocalCluster")
    parser.add_argument("--threads", action="store_true", help="the threaded scheduler instead of a cluster")
    parser.add_argument("--data", help="directory of the Parquet dataset (default: a temporary one)")
    args = parser.parse_args(argv)
    if args.data and os.path.isdir(args.data) and os.listdir(args.data):
        parser.error(f"--data {args.data} is not empty: the dataset would be read together with the files there "
                     "(name a new or empty folder)")

    with tempfile.TemporaryDirectory() as scratch:
        directory = write_points(args.data or os.path.join(scratch, "points"), args.points, args.partitions)
        if args.threads:
            import dask
            with dask.config.set(scheduler="threads"):
                start = time.perf_counter()
                counts, region, jaccard = pipeline(directory)
                seconds = time.perf_counter() - start
            print("scheduler: threads")
        else:
            from distributed import Client, LocalCluster
            with LocalCluster(n_workers=args.workers, threads_per_worker=1, processes=True,
                              dashboard_address=None) as cluster, Client(cluster) as client:
                client.run(warm_up)
                start = time.perf_counter()
                counts, region, jaccard = pipeline(directory)
                seconds = time.perf_counter() - start
            print(f"scheduler: LocalCluster, {args.workers} worker processes")
        report(counts, region, jaccard, seconds)
    return 0


if __name__ == "__main__":
    sys.exit(main())
