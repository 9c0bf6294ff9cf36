"""Pickling and copying of cells and regions, which importing quadrel
enables (its reducers, registered with copyreg, forward to quadrel_io's),
within this process and across a fresh one."""

import copy
import os
import pickle
import subprocess
import sys

import pytest

from quadrel import QuadrelCell, QuadrelRegion

U64_MAX = 2**64 - 1

REGIONS = {
    "empty": lambda: QuadrelRegion(9),
    "one code": lambda: QuadrelRegion.from_codes([339638376531246140], 32),
    "low bits set": lambda: QuadrelRegion.from_codes([1, 3, 2**40 + 1, U64_MAX], 16),
    "random": lambda: QuadrelRegion.from_codes([(i * 0x9E3779B97F4A7C15) % 2**64 for i in range(3000)], 32),
    "dense": lambda: QuadrelRegion.from_rectangle(116.0, 39.0, 116.1, 39.1, 21),
    "huge level": lambda: QuadrelRegion.from_codes([5, 6], U64_MAX),
}
CELLS = [(0, 0), (5, 3), (U64_MAX, 0), (0, U64_MAX), (339638376531246140, 32)]

COPIES = {
    **{f"pickle protocol {p}": (lambda p: lambda o: pickle.loads(pickle.dumps(o, protocol=p)))(p)
       for p in range(pickle.HIGHEST_PROTOCOL + 1)},
    "copy": copy.copy,
    "deepcopy": copy.deepcopy,
}


@pytest.mark.parametrize("how", COPIES)
@pytest.mark.parametrize("name", REGIONS)
def test_region_copies_are_equal_and_independent(name, how):
    region = REGIONS[name]()
    codes = region.codes
    dup = COPIES[how](region)
    assert type(dup) is QuadrelRegion and dup is not region
    assert dup.codes == codes and dup.level == region.level
    dup.add_code(12345)
    dup.level = 3
    assert region.codes == codes and region.level == REGIONS[name]().level


@pytest.mark.parametrize("how", COPIES)
@pytest.mark.parametrize("code, level", CELLS)
def test_cell_copies_are_equal_and_independent(code, level, how):
    cell = QuadrelCell(code, level)
    dup = COPIES[how](cell)
    assert type(dup) is QuadrelCell and dup is not cell
    assert (dup.code, dup.level) == (code, level)
    dup.code = 1
    assert cell.code == code


def test_deepcopy_of_containers_keeps_sharing():
    region = REGIONS["one code"]()
    cell = QuadrelCell(5, 3)
    box = {"regions": [region, region], "cell": cell}
    dup = copy.deepcopy(box)
    assert dup["regions"][0] is dup["regions"][1] and dup["regions"][0] is not region
    assert dup["regions"][0].codes == region.codes and dup["cell"].code == 5


def test_pickle_names_the_reconstructors_of_quadrel_io():
    data = pickle.dumps([QuadrelRegion(3), QuadrelCell(1, 2)])
    assert b"quadrel_io" in data and b"_region_from_bytes" in data and b"_cell" in data


FRESH = """
import pickle, sys
objects = pickle.loads(sys.stdin.buffer.read())
assert "quadrel_io" in sys.modules
region, cell = objects
print(sorted(region.codes), region.level, cell.code, cell.level)
from quadrel import QuadrelRegion, QuadrelCell
sys.stdout.flush()
sys.stderr.write(pickle.dumps([QuadrelRegion.from_codes([7, 8, 2**64 - 1], 12), QuadrelCell(9, 4)]).hex())
"""


def test_pickle_across_fresh_processes():
    region = REGIONS["low bits set"]()
    cell = QuadrelCell(U64_MAX, 7)
    env = dict(os.environ)
    done = subprocess.run([sys.executable, "-c", FRESH], input=pickle.dumps([region, cell]),
                          capture_output=True, env=env, timeout=120)
    assert done.returncode == 0, done.stderr
    assert done.stdout.decode().split("\n")[0] == f"{sorted(region.codes)} {region.level} {U64_MAX} 7"
    # and what a fresh process pickled, read back here
    back_region, back_cell = pickle.loads(bytes.fromhex(done.stderr.decode()))
    assert back_region.codes == {7, 8, U64_MAX} and back_region.level == 12
    assert (back_cell.code, back_cell.level) == (9, 4)
