"""The type stubs describe the installed modules: every name, signature,
static method and attribute, checked by mypy's stubtest against the runtime
as installed (the stubs found where type checkers find them, no search path
set), and the one declaration stubtest cannot see at runtime checked here
against a raised instance."""

import ast
import os
import pathlib
import subprocess
import sys

import pytest

import quadrel
from support import raises_abort

pytest.importorskip("mypy.stubtest")

TESTS = pathlib.Path(__file__).resolve().parent
ALLOWLIST = TESTS / "stubtest_allowlist.txt"
MODULES = ["quadrel", "spatial_analysis", "quadrel_numpy", "quadrel_io"]


def without_search_paths():
    return {k: v for k, v in os.environ.items() if k not in ("MYPYPATH", "PYTHONPATH")}


def stubtest(python, cwd):
    """stubtest of the four modules in the interpreter `python`, from `cwd`."""
    return subprocess.run(
        [python, "-m", "mypy.stubtest", *MODULES, "--allowlist", str(ALLOWLIST), "--mypy-config-file", os.devnull],
        capture_output=True, text=True, env=without_search_paths(), cwd=cwd, timeout=300,
    )


def test_stubs_match_the_runtime(tmp_path):
    done = stubtest(sys.executable, tmp_path)
    assert done.returncode == 0, done.stdout + done.stderr


def installed_stub(module):
    """The stub of a single-file module, from its stub-only package beside it."""
    site = pathlib.Path(quadrel.__file__).parent
    return site / f"{module}-stubs" / "__init__.pyi"


@pytest.mark.parametrize("module", ["quadrel", "spatial_analysis"])
def test_single_file_modules_have_stub_packages(module):
    stub = installed_stub(module)
    assert stub.is_file(), f"{stub} is not installed"
    # A stub at the top of site-packages is read by no type checker.
    assert not (stub.parent.parent / f"{module}.pyi").exists()


@pytest.mark.parametrize("package", ["quadrel_numpy", "quadrel_io"])
def test_packages_are_marked_typed(package):
    root = pathlib.Path(quadrel.__file__).parent / package
    assert (root / "py.typed").is_file()
    assert (root / "__init__.pyi").is_file()


def test_the_abort_exception_is_declared_as_raised():
    # The allowlist lets stubtest pass over the declaration; this checks it
    # against the class of a raised instance: same module and name, derived
    # directly from BaseException, and (as its docstring says) no module
    # attribute.
    error = raises_abort(lambda: quadrel.QuadrelRegion(1).union(quadrel.QuadrelRegion(2)))
    kind = type(error)
    assert (kind.__module__, kind.__qualname__, kind.__bases__) == ("quadrel", "AbortException", (BaseException,))
    assert not hasattr(quadrel, "AbortException")

    tree = ast.parse(installed_stub("quadrel").read_text(encoding="utf-8"))
    declared = {node.name: node for node in tree.body if isinstance(node, ast.ClassDef)}
    assert kind.__qualname__ in declared
    assert [ast.unparse(base) for base in declared[kind.__qualname__].bases] == ["BaseException"]


def test_every_stub_entry_has_a_docstring():
    # Editors show the stubs' docstrings; the runtime's own texts are fixed
    # and say little. Every public function, class, method and property of
    # the four stubs carries one.
    site = pathlib.Path(quadrel.__file__).parent
    stubs = [installed_stub("quadrel"), installed_stub("spatial_analysis"),
             site / "quadrel_numpy" / "__init__.pyi", site / "quadrel_io" / "__init__.pyi"]
    missing = []
    for stub in stubs:
        tree = ast.parse(stub.read_text(encoding="utf-8"))
        if ast.get_docstring(tree) is None:
            missing.append(f"{stub.parent.name} (module)")
        nodes = [(node, "") for node in tree.body]
        while nodes:
            node, owner = nodes.pop()
            if not isinstance(node, (ast.FunctionDef, ast.ClassDef)) or node.name.startswith("_") and node.name != "__new__":
                continue
            decorators = {ast.unparse(d) for d in getattr(node, "decorator_list", [])}
            if any(d.endswith(".setter") for d in decorators):
                continue  # the getter carries the property's docstring
            if ast.get_docstring(node) is None:
                missing.append(f"{stub.parent.name}: {owner}{node.name}")
            if isinstance(node, ast.ClassDef):
                nodes.extend((child, node.name + ".") for child in node.body)
    assert not missing, missing

