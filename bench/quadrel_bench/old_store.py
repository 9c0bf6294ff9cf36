"""The reference build for code_sets.old_store: quadrel as of the last
revision whose code set was one flat sorted store (before it became chunks
of containers), built from the repository's own history into
build/old-store/REVISION and kept there for later runs.

The revision's sources come from `git archive`; pip installs them into a
folder of their own with the build tools of this environment (no build
isolation, nothing fetched), and a probe process puts that folder first on
its path, so that `import quadrel` there finds the old build."""

import os
import shutil
import subprocess
import sys
import tarfile

from .floor import ROOT
from .log import note, progress

REVISION = "57fa7fd"  # the last revision with the flat store
FOLDER = os.path.join(ROOT, "build", "old-store", REVISION)
LIB = os.path.join(FOLDER, "lib")
STAMP = os.path.join(LIB, ".built")


def _fail(what, out):
    lines = (out.stderr or out.stdout or "").strip().splitlines()
    note(f"the flat store of {REVISION} could not be built ({what}): {' '.join(lines[-2:])}; "
         "code_sets.old_store is left out")


def build():
    """The folder to put first on a probe's path, or None (with a note)
    when the revision or the tools to build it are missing."""
    if os.path.exists(STAMP):
        return LIB
    try:
        found = subprocess.run(["git", "-C", ROOT, "rev-parse", "--verify", "--quiet", f"{REVISION}^{{commit}}"],
                               capture_output=True, text=True)
    except OSError:
        note(f"git is not installed: the flat store of {REVISION} cannot be built; code_sets.old_store is left out")
        return None
    if found.returncode != 0:
        note(f"revision {REVISION} is not in this repository's history (a shallow clone or an sdist): "
             "code_sets.old_store is left out")
        return None
    progress(f"building the flat store of {REVISION} into {os.path.relpath(FOLDER, ROOT)}")
    src = os.path.join(FOLDER, "src")
    os.makedirs(src, exist_ok=True)
    archive = subprocess.Popen(["git", "-C", ROOT, "archive", "--format=tar", REVISION], stdout=subprocess.PIPE)
    with tarfile.open(fileobj=archive.stdout, mode="r|") as tar:
        tar.extractall(src, filter="data")
    archive.wait()
    if archive.returncode != 0:
        note(f"git archive {REVISION} failed ({archive.returncode}); code_sets.old_store is left out")
        return None
    shutil.rmtree(LIB, ignore_errors=True)  # what a failed build left
    out = subprocess.run([sys.executable, "-m", "pip", "install", "-q", "--no-build-isolation", "--no-deps",
                          "--target", LIB, src], capture_output=True, text=True)
    if out.returncode != 0:
        _fail("pip install", out)
        return None
    with open(STAMP, "w") as f:
        f.write(REVISION + "\n")
    return LIB
