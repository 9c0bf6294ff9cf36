"""Measures of quadrel regions. Importable by itself and as
quadrel.spatial_analysis (one and the same module).

Every result is a float from 0.0 to 1.0. Codes are compared as whole 64-bit
values; regions of different levels are no error here: the two comparing
functions return 0.0 for them.
"""

from quadrel import QuadrelRegion

__all__ = ["jaccard_similarity", "overlap_ratio", "compactness"]

def jaccard_similarity(region1: QuadrelRegion, region2: QuadrelRegion) -> float:
    """Shared codes over all codes of the two regions: |A & B| / |A | B|.

    1.0 when both are empty; 0.0 when the levels differ (even if both are
    empty).
    """

def overlap_ratio(region1: QuadrelRegion, region2: QuadrelRegion) -> float:
    """Shared codes over the codes of `region1`: |A & B| / |A|.

    Not symmetric. 0.0 when `region1` is empty or the levels differ.
    """

def compactness(region: QuadrelRegion) -> float:
    """The share of pairs of codes that lie less than 5 apart in code value
    (distance 1 to 4), over all n * (n - 1) / 2 pairs.

    1.0 for fewer than two codes; the level is ignored. This closeness rule
    is not cell adjacency: codes made from coordinates at levels 1 to 30
    are multiples of 16, so any region of two or more of them, however
    solid, measures 0.0.
    """
