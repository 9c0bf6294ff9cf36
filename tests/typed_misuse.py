"""Calls the runtime refuses, which the stubs must refuse too.

Checked by `mypy --strict` together with typed_user.py, never run. Each
line carries the error code mypy must report for it: --strict warns about
an ignore comment that suppresses nothing, so a stub that let one of these
calls through fails the check.
"""

import array

import quadrel
import quadrel_errors
import quadrel_io
import spatial_analysis
from quadrel import QuadrelCell, QuadrelRegion


def refused(cell: QuadrelCell, region: QuadrelRegion) -> None:
    quadrel.get_code("76.2", 27.6, 9)  # type: ignore[arg-type]
    quadrel.get_code(76.2, 27.6, 9.0)  # type: ignore[arg-type]
    quadrel.code2dec(None)  # type: ignore[arg-type]
    QuadrelRegion.from_codes("123", 5)  # type: ignore[arg-type]
    QuadrelRegion.from_codes({1, 2}, 5)  # type: ignore[arg-type]
    QuadrelRegion.from_codes({1: 2}, 5)  # type: ignore[arg-type]
    QuadrelRegion.from_codes((c for c in [1, 2]), 5)  # type: ignore[arg-type]
    QuadrelRegion.from_codes([1.0, 2.0], 5)  # type: ignore[arg-type]
    QuadrelRegion.from_codes(array.array("d", [1.0]), 5)  # type: ignore[arg-type]
    QuadrelRegion.from_polygon([[116.2, 39.8]], 9)  # type: ignore[list-item]
    QuadrelRegion.from_polygon([(116.2, 39.8, 0.0)], 9)  # type: ignore[list-item]
    region.codes = [1, 2]  # type: ignore[assignment]
    region.union(cell)  # type: ignore[arg-type]
    cell.is_ancestor_of(region)  # type: ignore[arg-type]
    cell.parent().code  # type: ignore[union-attr]
    len(region)  # type: ignore[arg-type]
    spatial_analysis.compactness(cell)  # type: ignore[arg-type]
    quadrel_io.cell_bounds(1.5, 9)  # type: ignore[arg-type]
    quadrel_io.from_bytes("bytes")  # type: ignore[arg-type]
    quadrel_errors.catchable(5)  # type: ignore[arg-type]
    quadrel_errors.catchable(region.union)(cell)  # type: ignore[arg-type]
