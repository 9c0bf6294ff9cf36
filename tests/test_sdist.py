"""The source distribution: built by the build backend's own sdist hook (no
compiler involved, a second or two), then listed. It must carry everything
that builds and tests the package, the license and the changelog, and
leave out the benchmark results and anything built locally."""

import os
import subprocess
import sys
import tarfile
from email.parser import HeaderParser
from pathlib import Path

import pytest

pytest.importorskip("scikit_build_core.build")

ROOT = Path(__file__).resolve().parent.parent

# Directories whose every source file belongs in the sdist, and files at the
# top. Caches and build output inside them are not sources.
SOURCE_DIRS = ["src", "python", "tests", "scripts", "examples", "docs", "bench"]
TOP_FILES = ["pyproject.toml", "CMakeLists.txt", "Makefile", "README.md", "LICENSE", "CHANGELOG.md"]
NOT_SOURCES = {"__pycache__", ".pytest_cache", ".hypothesis"}
LEFT_OUT = {"bench/results.json", "bench/results.png"}


def source_files():
    found = set(TOP_FILES)
    for top in SOURCE_DIRS:
        for folder, dirs, files in os.walk(ROOT / top):
            dirs[:] = [d for d in dirs if d not in NOT_SOURCES]
            found.update(str((Path(folder) / f).relative_to(ROOT)) for f in files if not f.endswith((".pyc", ".so")))
    return found - LEFT_OUT


@pytest.fixture(scope="module")
def sdist(tmp_path_factory):
    out = tmp_path_factory.mktemp("sdist")
    name = subprocess.run(
        [sys.executable, "-c", "import sys, scikit_build_core.build as b; print(b.build_sdist(sys.argv[1]))", str(out)],
        cwd=ROOT, check=True, capture_output=True, text=True,
    ).stdout.split()[-1]
    with tarfile.open(out / name) as tar:
        members = {m.name: m for m in tar.getmembers()}
        pkg_info = tar.extractfile(next(n for n in members if n.count("/") == 1 and n.endswith("/PKG-INFO"))).read()
    prefix = name.removesuffix(".tar.gz") + "/"
    assert all(n.startswith(prefix) for n in members)
    return {n.removeprefix(prefix): m for n, m in members.items()}, HeaderParser().parsestr(pkg_info.decode())


def test_sdist_carries_every_source_file(sdist):
    members, _ = sdist
    missing = source_files() - members.keys()
    assert not missing, sorted(missing)


def test_sdist_leaves_out_benchmark_results_and_local_builds(sdist):
    members, _ = sdist
    assert not LEFT_OUT & members.keys()
    local = [n for n in members if n.split("/")[0] in {"build", "dist", ".venv", ".git"}
             or n.split("/")[0].startswith(".venv-") or set(n.split("/")) & NOT_SOURCES or n.endswith((".so", ".pyc"))]
    assert not local, local


def test_sdist_keeps_the_scripts_executable(sdist):
    members, _ = sdist
    assert members["scripts/find-python"].mode & 0o111 == 0o111


@pytest.mark.parametrize("field, values", [
    ("License-Expression", ["MIT"]),
    ("License-File", ["LICENSE"]),
    ("Requires-Python", [">=3.12"]),
    ("Classifier", ["Programming Language :: Python :: 3.12", "Programming Language :: Python :: 3.13",
                    "Programming Language :: C++", "Operating System :: POSIX :: Linux",
                    "Topic :: Scientific/Engineering :: GIS", "Typing :: Typed"]),
])
def test_sdist_metadata(sdist, field, values):
    _, metadata = sdist
    present = metadata.get_all(field) or []
    assert set(values) <= set(present), present
