"""Command line: measure (all scenarios, or those named), then report.

A complete run (no --quick, no --only) writes bench/results.json,
bench/results.png and the README's performance section; a quick or partial
run writes its results under build/bench and leaves the README alone."""

import argparse
import os
import platform
import sys
import time

from . import report, timing
from .context import Run
from .floor import ROOT, run_floor
from .inputs import WALK, WALK_LEVEL, city_points, set_sizes
from .log import NOTES, progress
from .peers import versions
from .scenarios import SCENARIOS, name


def main(argv=None):
    parser = argparse.ArgumentParser(prog="python -m quadrel_bench", description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", default=os.environ.get("QUADREL_BENCH_QUICK") == "1",
                        help="small sizes and few repeats, to try changes out (also QUADREL_BENCH_QUICK=1)")
    parser.add_argument("--only", nargs="+", metavar="NAME",
                        help="run only the scenarios with these names or name prefixes: "
                             + ", ".join(name(s) for s in SCENARIOS))
    parser.add_argument("--out", help="folder for results.json and results.png")
    parser.add_argument("--report-only", action="store_true",
                        help="measure nothing: report again from results.json in --out (default bench/), "
                             "README section included")
    args = parser.parse_args(argv)
    bench = os.path.join(ROOT, "bench")
    if args.report_only:
        folder = args.out or bench
        saved = report.load(folder)
        print(f"{saved['conditions']}, run of {saved['run_seconds']:.0f} s")
        for text in saved["notes"]:
            print(f"note: {text}")
        return 0 if report.report(saved, folder, readme=folder == bench) else 1

    selected = [s for s in SCENARIOS if not args.only or any(name(s).startswith(p) for p in args.only)]
    if not selected:
        parser.error(f"no scenario matches {args.only}")
    complete = not args.quick and len(selected) == len(SCENARIOS)
    folder = args.out or (bench if complete else os.path.join(ROOT, "build", "bench"))
    timing.configure(args.quick)

    started = time.perf_counter()
    conditions = (f"Python {platform.python_version()} on {platform.machine()}, {os.cpu_count()} CPUs, "
                  f"{platform.platform()}, {time.strftime('%Y-%m-%d')}" + (", quick mode" if args.quick else ""))
    print(conditions, flush=True)
    points, where = city_points()
    print(f"codec inputs: {where}", flush=True)
    floor = run_floor(points, WALK + (WALK_LEVEL,), set_sizes()[-1], args.quick)
    run = Run(floor)
    spent = {}
    for scenario in selected:
        t0 = time.perf_counter()
        scenario(run)
        run.check_measured()
        spent[name(scenario)] = round(time.perf_counter() - t0, 1)
        progress(f"{name(scenario)} took {spent[name(scenario)]:.0f} s")
    meta = {"conditions": conditions, "machine": f"{platform.machine()}, {os.cpu_count()} CPUs",
            "python": platform.python_version(), "date": time.strftime("%Y-%m-%d"), "quick": args.quick,
            "scenarios": [name(s) for s in selected], "run_seconds": round(time.perf_counter() - started, 1),
            "scenario_seconds": spent,
            "versions": versions()}
    saved = report.saved_form(meta, run.ops, floor.pop("_context", {}), NOTES)
    return 0 if report.report(saved, folder, readme=complete and folder == bench) else 1


if __name__ == "__main__":
    sys.exit(main())
