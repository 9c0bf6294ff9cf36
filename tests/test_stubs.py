"""The type stubs describe the installed modules: every name, signature,
static method and attribute, checked by mypy's stubtest against the runtime
as installed: the stubs are found where type checkers find them, with no
search path set."""

import os
import subprocess
import sys

import pytest

pytest.importorskip("mypy.stubtest")


def test_stubs_match_the_runtime(tmp_path):
    env = {k: v for k, v in os.environ.items() if k not in ("MYPYPATH", "PYTHONPATH")}
    done = subprocess.run(
        [sys.executable, "-m", "mypy.stubtest", "quadrel", "spatial_analysis", "quadrel_numpy", "quadrel_io",
         "--mypy-config-file", os.devnull],
        capture_output=True, text=True, env=env, cwd=tmp_path, timeout=300,
    )
    assert done.returncode == 0, done.stdout + done.stderr
