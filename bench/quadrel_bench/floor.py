"""Runs the C++ floor (bench/floor/floor.cpp, built by `make bench` into
build/floor/floor) once per run, with the same points, walk and set size
as the Python side, and reads its figures."""

import array
import json
import os
import subprocess
import sys
import tempfile

from .log import note, progress

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
BINARY = os.path.join(ROOT, "build", "floor", "floor")


def run_floor(points, walk, set_size, quick):
    """benchmark name -> {"per_item": seconds, "codes": n or None}, plus
    "_context" (the machine as Google Benchmark saw it); {} without the
    binary or when it fails (the floor rows are then missing)."""
    if not os.path.exists(BINARY):
        note(f"no C++ floor at {os.path.relpath(BINARY, ROOT)} (make bench builds it)")
        return {}
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "points.f64")
        flat = array.array("d", [v for p in points for v in p])
        if sys.byteorder != "little":
            flat.byteswap()
        with open(path, "wb") as f:
            flat.tofile(f)
        args = [BINARY, f"--points={path}", "--walk=" + ",".join(map(repr, walk)), f"--set-size={set_size}",
                "--benchmark_format=json", f"--benchmark_repetitions={2 if quick else 5}",
                f"--benchmark_min_time={0.05 if quick else 0.2}"]
        out = subprocess.run(args, capture_output=True, text=True)
    if out.returncode != 0:
        note(f"the C++ floor failed ({out.returncode}): {out.stderr.strip()[-300:]}")
        return {}
    report = json.loads(out.stdout)
    figures = {}
    for bm in report["benchmarks"]:
        if bm.get("run_type", "iteration") != "iteration" or "items_per_second" not in bm:
            continue
        name = bm.get("run_name", bm["name"]).split("/")[0]
        per_item = 1.0 / bm["items_per_second"]  # CPU time: the floor with no other process in the way
        if name not in figures or per_item < figures[name]["per_item"]:
            figures[name] = {"per_item": per_item, "codes": bm.get("codes")}
    figures["_context"] = report.get("context", {})
    progress("C++ floor")
    return figures
