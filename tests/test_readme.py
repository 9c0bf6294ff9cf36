"""The README's examples and the demo run.

Every ```python block of the README that holds `>>>` lines is run as a
doctest, one doctest per section (a section's blocks share their names,
each section starts afresh), so that a change of behaviour or of the text
fails here instead of misleading a reader. Lines outside the blocks are
blanked rather than dropped, so a failure names the README's own line.
"""

import doctest
import os
import pathlib
import re
import subprocess
import sys

import pytest

ROOT = pathlib.Path(__file__).resolve().parent.parent
README = ROOT / "README.md"

# A fence opens with ```python (possibly indented, inside a list item) and
# closes with ``` at the same indentation.
FENCE = re.compile(r"^( *)```(\w*)\s*$")


def doctest_sections():
    """(heading, text) for every section with runnable examples; `text` has
    the README's line count, with the example blocks' lines (dedented) in
    place and every other line empty."""
    lines = README.read_text(encoding="utf-8").splitlines()
    sections = {}
    heading, fence_indent, language = None, None, None
    for number, line in enumerate(lines):
        if fence_indent is None:
            if line.startswith("## "):
                heading = line[3:].strip()
            opened = FENCE.match(line)
            if opened:
                fence_indent, language = opened.group(1), opened.group(2)
            continue
        if FENCE.match(line) and line.startswith(fence_indent + "```"):
            fence_indent = None
            continue
        if language == "python":
            kept = sections.setdefault(heading, [""] * len(lines))
            kept[number] = line[len(fence_indent):]
    assert fence_indent is None, "README.md ends inside a code block"
    texts = {name: "\n".join(kept) for name, kept in sections.items()}
    return {name: text for name, text in texts.items() if ">>> " in text}


SECTIONS = doctest_sections()


def test_the_tour_and_the_rules_are_examples():
    assert "A short tour" in SECTIONS
    assert "Rules that surprise" in SECTIONS


@pytest.mark.parametrize("name", list(SECTIONS))
def test_readme_examples(name):
    test = doctest.DocTestParser().get_doctest(SECTIONS[name], {"__name__": "readme"}, name, str(README), 0)
    assert test.examples
    report = []
    result = doctest.DocTestRunner().run(test, out=report.append)
    assert result.failed == 0, "".join(report)


def test_demo_runs_in_one_screen():
    """`make demo` prints its tour cleanly: no error, nothing on standard
    error (no failure report), and short enough to read at once."""
    done = subprocess.run([sys.executable, str(ROOT / "examples" / "demo.py")],
                          capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    assert done.stderr == ""
    assert 20 <= len(done.stdout.splitlines()) <= 60, done.stdout


# ---------------------------------------------------------------------------
# The README's scripts: ```python blocks without `>>>` lines, run as scripts
# of their own (`python script.py`), as a reader would save and run them.


def readme_script(marker):
    """The README's script block that holds `marker`, dedented."""
    blocks, block, indent = [], None, None
    for line in README.read_text(encoding="utf-8").splitlines():
        opened = FENCE.match(line)
        if block is None:
            if opened and opened.group(2) == "python":
                block, indent = [], opened.group(1)
        elif opened and line.startswith(indent + "```"):
            blocks.append("\n".join(row[len(indent):] for row in block))
            block = None
        else:
            block.append(line)
    (script,) = [b for b in blocks if marker in b and ">>> " not in b]
    return script


def run_script(source, cwd):
    path = cwd / "script.py"
    path.write_text(source, encoding="utf-8")
    done = subprocess.run([sys.executable, str(path)], cwd=cwd, capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stderr[-3000:]
    return done.stdout


CLUSTERS = pytest.mark.skipif(os.environ.get("QUADREL_SANITIZED") == "1",
                              reason="a cluster of worker processes under the sanitizer is too slow")


@CLUSTERS
def test_a_script_sends_its_function_to_worker_processes(tmp_path):
    # The function is the script's own, so it travels by value, and reaches
    # the region class through the module.
    pytest.importorskip("distributed")
    assert run_script(readme_script("def region_of(codes, level)"), tmp_path).split() == ["3"]


@CLUSTERS
def test_the_zone_labelling_script_runs(tmp_path):
    # Its worker processes import the script again: without the guard each
    # would start a cluster of its own.
    pytest.importorskip("distributed")
    pytest.importorskip("dask.dataframe")
    pytest.importorskip("pyarrow")
    geopandas = pytest.importorskip("geopandas")
    pytest.importorskip("pyogrio")
    import numpy as np
    import pandas as pd
    from shapely.geometry import box

    import quadrel_geo

    zones = [box(0.0, 0.0, 10.0, 10.0), box(20.0, -5.0, 30.0, 5.0)]
    geopandas.GeoDataFrame({"name": ["a", "b"]}, geometry=zones, crs=4326).to_file(tmp_path / "countries.shp")
    (tmp_path / "points").mkdir()
    rng = np.random.default_rng(3)
    frames = [pd.DataFrame({"lng": rng.uniform(-5, 35, 2000), "lat": rng.uniform(-10, 15, 2000)}) for _ in range(3)]
    for i, frame in enumerate(frames):
        frame.to_parquet(tmp_path / "points" / f"part-{i}.parquet")
    points = pd.concat(frames)
    labels = quadrel_geo.ZoneIndex(zones).label(points["lng"].to_numpy(), points["lat"].to_numpy())
    want = {int(zone): int(n) for zone, n in zip(*np.unique(labels, return_counts=True))}
    assert len(want) == 3
    out = run_script(readme_script("ZoneIndex(countries.geometry)"), tmp_path)
    got = {int(m[1]): int(m[2]) for m in re.finditer(r"^\s*(-?\d+)\s+(\d+)$", out, re.MULTILINE)}
    assert got == want, out
