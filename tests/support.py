"""Helpers shared by the test files: the running example, hostile objects,
exact-error checks, hypothesis sizes, child interpreters.

pytest puts tests/ on sys.path, so a test file takes what it needs with
`from support import ...`; conftest.py loads the hypothesis profile before
any test file is imported. The API, in one place:

Values
    U32_MAX, U64_MAX, NAN, INF
    LNG, LAT            the running example, 76.233 E 27.688 N
    LNG_CODE, LAT_CODE  its axis codes at precision 32
    GRID32, GRID16      its grid code at levels 32 and 16
    BEIJING_9           the four codes of from_rectangle(116, 39, 117, 40, 9)
    SANITIZED           true when the suite runs under the sanitizers

Checks
    raises_exactly(kind, message=None, *, prefix=None, containing=None)
        a context manager like pytest.raises, but the exception's type must
        be exactly `kind` (not a subclass) and its str() exactly `message`,
        or start with `prefix` and go on after it, or contain `containing`;
        yields pytest's ExceptionInfo
    raises_abort(call)
        runs call, which must raise the internal-failure exception (a
        BaseException that `except Exception` does not catch); returns it
    examples(count)
        hypothesis settings for a property with `count` examples (a quarter
        of them under the sanitizers); the rest comes from the profile
    run_calls(calls, times=1)
        runs (name, call, expected exception types) triples; an empty tuple
        of types means the call must succeed
    assert_refcounts_stable(calls, watched, rounds=200)
        runs the calls many times and checks that the reference counts of
        the watched objects come back unchanged

Hostile objects (each conversion hook is ordinary Python code that the
extension runs while it converts an argument)
    Index(value)      an object whose __index__ returns value (any object)
    Real(value)       an object whose __float__ returns value (any object)
    Hook(action, value=5, on_float=None)
        __index__ and __float__ run action (on_float for __float__ when
        given) and then return value; counts its calls
    Catching(action, value=5)
        like Hook, but swallows the RuntimeError of a refused hold and keeps
        it in .caught
    raiser(exc)       an action that raises exc, with a fresh traceback each
                      time (a re-raised instance would keep every earlier
                      frame alive through its traceback)
    raising(exc)      Hook(raiser(exc)): a value whose conversion raises exc
    Flaky(items, fail_at, exc, length_exc=None)
        a sequence whose item `fail_at` raises exc and whose len() raises
        length_exc when given; records the indexes it handed out

The surface
    SURFACE   every public name -> (kind, text signature, doc), in order;
              the only copy of the documentation texts in the tests
    Around(prefix, suffix)    a doc known by its ends (SURFACE values)
    surface(*kinds)           the SURFACE names of some kinds, in order
    lookup(name)              the live object behind a SURFACE name
    parameters(name)          its parameter names, from __text_signature__

Objects and processes
    region(level, codes=())   a QuadrelRegion holding codes
    state(region)             (level, codes) of a region
    assert_usable(obj)        a region or cell takes a write and a read
                              again: every hold on it was released
    run_python(source, timeout=60)
        runs dedented source in a fresh interpreter, requires exit status
        0 and returns (stdout, elapsed seconds)
"""

import _thread
import contextlib
import gc
import os
import subprocess
import sys
import textwrap
import threading
import time

import pytest
from hypothesis import settings

import quadrel
import spatial_analysis
from quadrel import QuadrelCell, QuadrelRegion

U32_MAX = 2**32 - 1
U64_MAX = 2**64 - 1
NAN = float("nan")
INF = float("inf")

# The running example: 76.233 E, 27.688 N.
LNG, LAT = 76.233, 27.688
LNG_CODE, LAT_CODE = 639358566, 231900774
GRID32 = 339638376531246140
GRID16 = 339638373020860416
BEIJING_9 = [526498943937282048, 526569312681459712, 532550655936561152, 532621024680738816]

# `make test-asan` sets this: the build is slow and keeps freed memory.
SANITIZED = os.environ.get("QUADREL_SANITIZED") == "1"


# --------------------------------------------------------------------------
# Checks
# --------------------------------------------------------------------------

@contextlib.contextmanager
def raises_exactly(kind, message=None, *, prefix=None, containing=None):
    with pytest.raises(kind) as info:
        yield info
    exc = info.value
    assert type(exc) is kind, f"{type(exc).__name__} raised, {kind.__name__} wanted: {exc!r}"
    text = str(exc)
    if message is not None:
        assert text == message
    if prefix is not None:
        assert text.startswith(prefix) and len(text) > len(prefix), text
    if containing is not None:
        assert containing in text, text


def raises_abort(call):
    try:
        try:
            call()
        except Exception as exc:  # must not catch it
            pytest.fail(f"caught by 'except Exception': {exc!r}")
    except BaseException as exc:  # noqa: B036
        return exc
    pytest.fail("no exception raised")


def examples(count):
    return settings(max_examples=max(10, count // 4) if SANITIZED else count)


def run_calls(calls, times=1):
    """Runs (name, call, expected exception types) triples; an empty tuple of
    types means the call must succeed."""
    for _ in range(times):
        for name, call, failures in calls:
            try:
                call()
            except failures:
                pass
            else:
                assert not failures, f"{name} did not fail"


def assert_refcounts_stable(calls, watched, rounds=200):
    run_calls(calls, 3)  # warm up caches
    gc.collect()
    before = [sys.getrefcount(obj) for obj in watched]
    run_calls(calls, rounds)
    gc.collect()
    after = [sys.getrefcount(obj) for obj in watched]
    changed = [(repr(obj)[:60], b, a) for obj, b, a in zip(watched, before, after) if a != b]
    assert not changed, changed


# --------------------------------------------------------------------------
# Hostile objects
# --------------------------------------------------------------------------

class _Holding:
    def __init__(self, value):
        self.value = value

    def __repr__(self):
        return f"{type(self).__name__}({self.value!r})"


class Index(_Holding):
    """Not an int, but usable as one through __index__."""

    def __index__(self):
        return self.value


class Real(_Holding):
    """Not a number type, but convertible with __float__."""

    def __float__(self):
        return self.value


class Hook:
    """An int-like and float-like value whose conversion runs `action` first."""

    def __init__(self, action, value=5, on_float=None):
        self.action = action
        self.on_float = on_float or action
        self.value = value
        self.calls = 0

    def __index__(self):
        self.calls += 1
        self.action()
        return self.value

    def __float__(self):
        self.calls += 1
        self.on_float()
        return float(self.value)


class Catching(Hook):
    """Like Hook, but records the action's RuntimeError instead of raising it."""

    def __init__(self, action, value=5):
        super().__init__(action, value)
        self.caught = None

    def __index__(self):
        try:
            self.action()
        except RuntimeError as exc:
            self.caught = exc
        return self.value

    def __float__(self):
        return float(self.__index__())


def raiser(exc):
    def action():
        raise exc.with_traceback(None)

    return action


def raising(exc):
    return Hook(raiser(exc))


class Flaky:
    """A sequence whose item `fail_at` raises `exc`."""

    def __init__(self, items, fail_at, exc, length_exc=None):
        self.items = items
        self.fail_at = fail_at
        self.exc = exc
        self.length_exc = length_exc
        self.visited = []

    def __len__(self):
        if self.length_exc is not None:
            raise self.length_exc
        return len(self.items)

    def __getitem__(self, i):
        if i == self.fail_at:
            raise self.exc
        self.visited.append(i)
        return self.items[i]


# --------------------------------------------------------------------------
# Objects and processes
# --------------------------------------------------------------------------

def region(level, codes=()):
    return QuadrelRegion.from_codes(list(codes), level)


def state(r):
    return (r.level, r.codes)


def assert_usable(obj, probe=123456):
    if isinstance(obj, QuadrelRegion):
        obj.add_code(probe)
        assert obj.contains(probe)
        obj.level = obj.level
        assert obj.codes >= {probe}
    elif isinstance(obj, QuadrelCell):
        obj.level = obj.level
        assert obj.to_string_py() == quadrel.to_string(obj.code, obj.level)


def run_python(source, timeout=60):
    start = time.monotonic()
    done = subprocess.run(
        [sys.executable, "-c", textwrap.dedent(source)],
        capture_output=True, text=True, timeout=timeout,
    )
    elapsed = time.monotonic() - start
    assert done.returncode == 0, done.stderr
    return done.stdout, elapsed


# --------------------------------------------------------------------------
# Ctrl-C, timed in the work's own time
# --------------------------------------------------------------------------

def thread_cpu_time(ident):
    """CPU seconds a thread of this process has run so far."""
    return time.clock_gettime(time.pthread_getcpuclockid(ident))


def process_main_thread_cpu_time(pid):
    """CPU seconds the main thread of another process has run so far."""
    with open(f"/proc/{pid}/task/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


class CtrlC:
    """Interrupts the main thread `delay` seconds after start() and notes
    the CPU time that thread had run then. late() is the CPU time it ran
    since: how long the work went on after the signal, in its own time, so
    that other work sharing the machine cannot make it look late (nor a
    quick machine early)."""

    def __init__(self, delay):
        self.fired = None
        self.timer = threading.Timer(delay, self._fire)
        self.ident = threading.main_thread().ident

    def _fire(self):
        self.fired = thread_cpu_time(self.ident)
        _thread.interrupt_main()

    def start(self):
        self.timer.start()

    def cancel(self):
        self.timer.cancel()

    def late(self):
        return thread_cpu_time(self.ident) - self.fired


# --------------------------------------------------------------------------
# The public surface
# --------------------------------------------------------------------------

class Around:
    """A documentation text known by its start and end: the middle is
    free (a usage example, a container name) but not empty."""

    def __init__(self, prefix, suffix):
        self.prefix, self.suffix = prefix, suffix

    def middle(self, text):
        assert text.startswith(self.prefix), text
        assert text.endswith(self.suffix), text
        middle = text[len(self.prefix) : len(text) - len(self.suffix)]
        assert middle, text
        return middle


def _algebra(summary, parameter, result):
    """The layout the set-algebra texts share: summary, parameter, result."""
    return f"{summary}\n\n# 参数\n* {parameter}\n\n# 返回\n{result}"


OTHER = "`other` - 另一个区域"

# Every public name of both modules, in the order the modules add them and
# the classes list their members: name -> (kind, text signature, doc).
# The kinds: "function", "constructor" (the class itself), "static",
# "method", "attribute" (read, write and delete through the class's
# descriptor). An attribute has no text signature; an empty doc is "".
SURFACE = {
    "get_code": ("function", "(lng, lat, precision)",
                 "将十进制经纬度获取 mortix 值\n二维莫顿码\nMagicbits masks (2D encode)\n# 参数\n"
                 "- `x`: 经度\n- `y`: 纬度\n- `precision`: 精度,取值范围 [1~32]"),
    "decode_by_mortix": ("function", "(code)",
                         "将 mortix 编码转为经纬度\n# 参数\n- `code`: mortix 编码\n# 返回\n"
                         "- `(float, float)`: 返回经度和纬度的元组"),
    "dec2code": ("function", "(dec, precision)",
                 "将十进制经纬度值转为经纬度编码\n# 参数\n- `dec`: 经度或纬度编码\n"
                 "- `precision`: 精度,取值范围 [1~32]"),
    "code2dec": ("function", "(x)", Around(
        "\n将经纬度编码转为十进制经纬度值\n# 参数\n- `x`: 经度或纬度编码\n# Example\n",
        "\n --------------------------------\n- 76.233\n- 639358566\n- 76.23299994574653")),
    "split_by_bits": ("function", "(a)", Around(
        "将 32 位经纬度编码转为 64 位形式\n# 参数\n- `a`: 度分秒按位转换后的值\n# Examples\n",
        "\nsplit_by_bits 293861272910566420")),
    "to_string": ("function", "(code, level)",
                  "将 mortix 转为文本形式\n# 参数\n- `code`: mortix 编码\n- `level`: 精度等级, 取值范围 [1~32]"),
    "un_magic_bits": ("function", "(m)", Around(
        " 根据 mortix 分离出经度和纬度的编码\n# 参数\n- `m`: mortix 值\n# Examples\n",
        "\n--------------------------------------------------\n"
        "- Longitude: 639358566, Latitude: 231900774\n"
        "- Longitude: 76.23299994574653, Latitude: 27.68799994574653\n")),
    "merge_by_bits": ("function", "(m)", "\n 从 mortix 值分离其中的单个 32 位编码\n# 参数\n- `m`: mortix 值\n"),
    "QuadrelCell": ("constructor", "(code, level)", ""),
    "QuadrelCell.code": ("attribute", None, ""),
    "QuadrelCell.level": ("attribute", None, ""),
    "QuadrelCell.from_coords": ("static", "(lng, lat, level)", "从经纬度创建Quadrel单元"),
    "QuadrelCell.to_string_py": ("method", "($self)", "转换为字符串表示"),
    "QuadrelCell.parent": ("method", "($self)", "获取父级单元（降低一级精度）"),
    "QuadrelCell.children": ("method", "($self)", "获取子级单元（增加一级精度）"),
    "QuadrelCell.is_ancestor_of": ("method", "($self, other)", "检查是否为另一个单元的祖先"),
    "QuadrelCell.is_descendant_of": ("method", "($self, other)", "检查是否为另一个单元的后代"),
    "QuadrelCell.is_adjacent_to": ("method", "($self, other)", "检查两个单元是否相邻"),
    "QuadrelRegion": ("constructor", "(level)", "Quadrel 编码的空间区域表示"),
    "QuadrelRegion.codes": ("attribute", None, Around("编码集合，使用 ", " 保持有序")),
    "QuadrelRegion.level": ("attribute", None, "精度等级"),
    "QuadrelRegion.from_codes": ("static", "(codes, level)", "从编码向量创建区域"),
    "QuadrelRegion.from_rectangle": ("static", "(min_lng, min_lat, max_lng, max_lat, level)",
                                     "从矩形区域创建 Quadrel 编码集合"),
    "QuadrelRegion.from_polygon": ("static", "(points, level)", "从多边形创建 Quadrel 编码集合（简化版本，使用包围盒）"),
    "QuadrelRegion.add_code": ("method", "($self, code)", "添加单个编码"),
    "QuadrelRegion.add_point": ("method", "($self, lng, lat)", "添加经纬度点"),
    "QuadrelRegion.contains": ("method", "($self, code)", "检查是否包含指定编码"),
    "QuadrelRegion.contains_point": ("method", "($self, lng, lat)", "检查是否包含指定点"),
    "QuadrelRegion.size": ("method", "($self)", "获取区域大小（编码数量）"),
    "QuadrelRegion.is_empty": ("method", "($self)", "判断区域是否为空"),
    "QuadrelRegion.to_strings": ("method", "($self)", "获取区域的字符串表示"),
    "QuadrelRegion.to_coordinates": ("method", "($self)", "获取区域的经纬度点集合"),
    "QuadrelRegion.intersection": ("method", "($self, other)", _algebra("计算两个区域的交集", OTHER, "两个区域的交集")),
    "QuadrelRegion.union": ("method", "($self, other)", _algebra("计算两个区域的并集", OTHER, "两个区域的并集")),
    "QuadrelRegion.difference": ("method", "($self, other)", _algebra(
        "计算两个区域的差集（self - other）", "`other` - 要减去的区域", "self 中不在 other 中的部分")),
    "QuadrelRegion.symmetric_difference": ("method", "($self, other)", _algebra(
        "计算两个区域的对称差集（并集减去交集）", OTHER, "两个区域的对称差集")),
    "QuadrelRegion.complement": ("method", "($self, universe)", _algebra(
        "计算区域在指定范围内的补集", "`universe` - 全集区域", "当前区域在全集中的补集")),
    "QuadrelRegion.is_subset": ("method", "($self, other)", _algebra(
        "判断当前区域是否是另一个区域的子集", OTHER, "如果当前区域是 other 的子集则返回 true")),
    "QuadrelRegion.is_superset": ("method", "($self, other)", _algebra(
        "判断当前区域是否是另一个区域的超集", OTHER, "如果当前区域是 other 的超集则返回 true")),
    "QuadrelRegion.intersects": ("method", "($self, other)", _algebra(
        "判断两个区域是否相交", OTHER, "如果两个区域有交集则返回 true")),
    "QuadrelRegion.is_disjoint": ("method", "($self, other)", _algebra(
        "判断两个区域是否不相交", OTHER, "如果两个区域没有交集则返回 true")),
    "spatial_analysis.jaccard_similarity": ("function", "(region1, region2)", "计算两个区域的 Jaccard 相似度"),
    "spatial_analysis.overlap_ratio": ("function", "(region1, region2)", "计算两个区域的重叠率"),
    "spatial_analysis.compactness": ("function", "(region)", "计算区域的紧密度（连通性度量）"),
}


def surface(*kinds):
    """The names of SURFACE of the given kinds (all when none), in order."""
    return [name for name, (kind, _sig, _doc) in SURFACE.items() if not kinds or kind in kinds]


def lookup(name):
    """The object behind a SURFACE name: a module function, a class, or a
    class member as the class hands it out (attributes: the descriptor)."""
    owner, _, member = name.rpartition(".")
    if owner == "spatial_analysis":
        return getattr(spatial_analysis, member)
    if not owner:
        return getattr(quadrel, member)
    cls = getattr(quadrel, owner)
    return vars(cls)[member] if SURFACE[name][0] == "attribute" else getattr(cls, member)


def parameters(name):
    """The parameter names of a callable, read from its own text signature."""
    listed = lookup(name).__text_signature__[1:-1].split(", ")
    return [p for p in listed if p and p != "$self"]
