"""The type stubs describe the installed modules: every name, signature,
static method and attribute, checked by mypy's stubtest against the runtime
as installed (the stubs found where type checkers find them, no search path
set, nothing allowed to differ), and the abort exception's declaration
checked against a raised instance.

The tests marked `wheel` (deselect with -m "not wheel") do what a user
does: build the wheel, install it into a fresh virtual environment with
mypy, NumPy and shapely only, and there run mypy --strict on typed_user.py and
typed_misuse.py, stubtest, and the user script itself. mypy, NumPy and
shapely come at the versions of the running environment from build/wheelhouse, which the
first run fills from the package index; later runs need no network.
"""

import ast
import os
import pathlib
import shutil
import subprocess
import sys
from importlib.metadata import version

import pytest

import quadrel
from support import SANITIZED, raises_abort

pytest.importorskip("mypy.stubtest")

TESTS = pathlib.Path(__file__).resolve().parent
REPO = TESTS.parent
WHEELHOUSE = REPO / "build" / "wheelhouse"
MODULES = ["quadrel", "spatial_analysis", "quadrel_numpy", "quadrel_io", "quadrel_errors", "quadrel_geo"]


def without_search_paths():
    return {k: v for k, v in os.environ.items() if k not in ("MYPYPATH", "PYTHONPATH")}


def stubtest(python, cwd):
    """stubtest of the modules in the interpreter `python`, from `cwd`."""
    return subprocess.run(
        [python, "-m", "mypy.stubtest", *MODULES, "--mypy-config-file", os.devnull],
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


@pytest.mark.parametrize("package", ["quadrel_numpy", "quadrel_io", "quadrel_errors", "quadrel_geo"])
def test_packages_are_marked_typed(package):
    root = pathlib.Path(quadrel.__file__).parent / package
    assert (root / "py.typed").is_file()
    assert (root / "__init__.pyi").is_file()


def test_the_abort_exception_is_declared_as_raised():
    # The class of a raised instance is the attribute of quadrel_errors that
    # its qualified name names, derived directly from BaseException as the
    # stub declares it; quadrel itself gains no attribute.
    import quadrel_errors

    error = raises_abort(lambda: quadrel.QuadrelRegion(1).union(quadrel.QuadrelRegion(2)))
    kind = type(error)
    assert (kind.__module__, kind.__qualname__, kind.__bases__) == ("quadrel_errors", "AbortException", (BaseException,))
    assert kind is quadrel_errors.AbortException
    assert not hasattr(quadrel, "AbortException")

    stub = pathlib.Path(quadrel_errors.__file__).with_suffix(".pyi")
    tree = ast.parse(stub.read_text(encoding="utf-8"))
    declared = {node.name: node for node in tree.body if isinstance(node, ast.ClassDef)}
    assert [ast.unparse(base) for base in declared[kind.__qualname__].bases] == ["BaseException"]


def test_every_stub_entry_has_a_docstring():
    # Editors show the stubs' docstrings; the runtime's own texts are fixed
    # and say little. Every public function, class, method and property of
    # the stubs carries one.
    site = pathlib.Path(quadrel.__file__).parent
    stubs = [installed_stub("quadrel"), installed_stub("spatial_analysis"),
             *(site / package / "__init__.pyi" for package in ("quadrel_numpy", "quadrel_io", "quadrel_errors", "quadrel_geo"))]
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


def test_stub_examples_run():
    # The examples in the stubs' docstrings are what an editor shows; they
    # give what the runtime gives.
    import doctest

    stub = installed_stub("quadrel")
    tree = ast.parse(stub.read_text(encoding="utf-8"))
    texts = [ast.get_docstring(node) for node in ast.walk(tree)
             if isinstance(node, (ast.Module, ast.FunctionDef, ast.ClassDef))]
    parser, runner = doctest.DocTestParser(), doctest.DocTestRunner(optionflags=doctest.ELLIPSIS)
    examples = 0
    for i, text in enumerate(t for t in texts if t):
        test = parser.get_doctest(text, dict(vars(quadrel)), f"stub docstring {i}", str(stub), 0)
        examples += len(test.examples)
        runner.run(test)
    assert examples >= 6
    assert runner.summarize(verbose=False).failed == 0


# ---------------------------------------------------------------------------
# The wheel as a user installs it


def run(args, cwd, check=True, timeout=600):
    env = dict(without_search_paths(), PIP_DISABLE_PIP_VERSION_CHECK="1", PIP_ROOT_USER_ACTION="ignore")
    env.pop("VIRTUAL_ENV", None)
    done = subprocess.run([str(a) for a in args], capture_output=True, text=True, env=env, cwd=cwd, timeout=timeout)
    if check:
        assert done.returncode == 0, f"{args}\n{done.stdout}{done.stderr}"
    return done


@pytest.fixture(scope="module")
def installed(tmp_path_factory):
    """The interpreter of a fresh virtual environment holding the wheel built
    from this checkout, mypy, NumPy and shapely, and nothing else."""
    if SANITIZED:
        pytest.skip("the packaging checks need no sanitizer, and pip and the compiler would run under it")
    root = tmp_path_factory.mktemp("installed")
    # The build directory of the development install is reused, so only a
    # changed source is compiled again.
    run([sys.executable, "-m", "pip", "wheel", "-q", "--no-build-isolation", "--no-deps", "-w", root / "dist", "."],
        cwd=REPO)
    (wheel,) = (root / "dist").glob("quadrel-*.whl")
    run([sys.executable, "-m", "venv", "--without-pip", root / "venv"], cwd=root)
    python = root / "venv" / "bin" / "python"
    pip = [sys.executable, "-m", "pip", "--python", python, "install", "-q", "--no-index"]
    tools = [f"mypy=={version('mypy')}", f"numpy=={version('numpy')}", f"shapely=={version('shapely')}"]
    if run([*pip, "--find-links", WHEELHOUSE, *tools], cwd=root, check=False).returncode:
        run([sys.executable, "-m", "pip", "download", "-q", "--only-binary=:all:", "-d", WHEELHOUSE, *tools], cwd=root)
        run([*pip, "--find-links", WHEELHOUSE, *tools], cwd=root)
    run([*pip, "--no-deps", wheel], cwd=root)
    return python


@pytest.fixture
def scripts(tmp_path):
    """A directory outside the checkout holding the typed user scripts."""
    for name in ("typed_user.py", "typed_misuse.py"):
        shutil.copy(TESTS / name, tmp_path / name)
    return tmp_path


@pytest.mark.wheel
def test_mypy_strict_finds_the_installed_stubs(installed, scripts):
    done = run([installed, "-m", "mypy", "--strict", "typed_user.py", "typed_misuse.py"], cwd=scripts, check=False)
    assert done.returncode == 0, done.stdout + done.stderr


@pytest.mark.wheel
def test_stubtest_passes_on_the_installed_wheel(installed, tmp_path):
    done = stubtest(installed, tmp_path)
    assert done.returncode == 0, done.stdout + done.stderr


@pytest.mark.wheel
def test_the_typed_user_script_runs(installed, scripts):
    done = run([installed, "typed_user.py"], cwd=scripts, check=False)
    assert (done.returncode, done.stdout) == (0, "typed user script: ok\n"), done.stdout + done.stderr
