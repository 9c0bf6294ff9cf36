"""Run alone in a process of its own by the memory scenario: builds one
structure and prints its size and how much the resident set grew.

    python -m quadrel_bench.memory_probe KIND CODES_FILE MIN_LNG,MIN_LAT,MAX_LNG,MAX_LAT,LEVEL

KIND is quadrel (the region built by from_rectangle over the rectangle),
set, numpy or BitMap64 (built from the uint64 codes in CODES_FILE)."""

import gc
import os
import sys


def rss():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def main(kind, path, rect):
    import numpy as np
    from quadrel import QuadrelRegion
    if kind == "BitMap64":
        from pyroaring import BitMap64
    gc.collect()
    before = rss()
    if kind == "quadrel":
        obj = QuadrelRegion.from_rectangle(*rect[:4], int(rect[4]))
        n = obj.size()
    elif kind == "numpy":
        obj = np.fromfile(path, dtype=np.uint64)
        n = len(obj)
    else:
        arr = np.fromfile(path, dtype=np.uint64)
        obj = set(arr.tolist()) if kind == "set" else BitMap64(arr)
        del arr
        n = len(obj)
    gc.collect()
    print(n, rss() - before)


if __name__ == "__main__":
    main(sys.argv[1], sys.argv[2], [float(v) for v in sys.argv[3].split(",")])
