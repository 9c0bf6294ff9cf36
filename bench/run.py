"""Runs every benchmark; the figures are ratios to references measured in the same run."""

import bench_codec
import bench_region
from common import conditions

if __name__ == "__main__":
    print(conditions())
    bench_codec.run()
    bench_region.run()
