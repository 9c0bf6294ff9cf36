"""The type stubs describe the installed modules: every name, signature,
static method and attribute, checked by mypy's stubtest against the runtime."""

import os
import pathlib
import subprocess
import sys

import pytest

pytest.importorskip("mypy.stubtest")

STUBS = pathlib.Path(__file__).resolve().parent.parent / "python"


def test_stubs_match_the_runtime(tmp_path):
    env = dict(os.environ, MYPYPATH=str(STUBS))
    done = subprocess.run(
        [sys.executable, "-m", "mypy.stubtest", "quadrel", "spatial_analysis", "quadrel_numpy", "quadrel_io",
         "--mypy-config-file", os.devnull],
        capture_output=True, text=True, env=env, cwd=tmp_path, timeout=300,
    )
    assert done.returncode == 0, done.stdout + done.stderr
