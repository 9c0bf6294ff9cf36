"""Draws the cover of Switzerland in the three modes of quadrel_geo.cover,
in one picture: the cells of "within" (dark), "center" and "intersects"
(light), each cell the box quadrel_io.cell_bounds gives, under the outline.

    python examples/plot_cover.py [LEVEL] [OUTPUT]     (default: 11, docs/cover.png)

The outline is Switzerland from Natural Earth's low-resolution countries
(public domain), 23 vertices in longitude and latitude degrees. Needs
shapely and matplotlib: pip install 'quadrel[geo]' matplotlib.
"""

import sys

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402
from matplotlib.collections import PolyCollection  # noqa: E402
from shapely.geometry import Polygon  # noqa: E402

import quadrel_geo  # noqa: E402
import quadrel_io  # noqa: E402

SWITZERLAND = Polygon([
    (9.594226, 47.525058), (9.632932, 47.347601), (9.47997, 47.10281), (9.932448, 46.920728),
    (10.442701, 46.893546), (10.363378, 46.483571), (9.922837, 46.314899), (9.182882, 46.440215),
    (8.966306, 46.036932), (8.489952, 46.005151), (8.31663, 46.163642), (7.755992, 45.82449),
    (7.273851, 45.776948), (6.843593, 45.991147), (6.5001, 46.429673), (6.022609, 46.27299),
    (6.037389, 46.725779), (6.768714, 47.287708), (6.736571, 47.541801), (7.192202, 47.449766),
    (7.466759, 47.620582), (8.317301, 47.61358), (8.522612, 47.830828),
])

MODES = [("intersects", "#c6dbef"), ("center", "#6baed6"), ("within", "#08519c")]


def boxes(region):
    out = []
    for code in sorted(region.codes):
        x0, y0, x1, y1 = quadrel_io.cell_bounds(code, region.level)
        out.append([(x0, y0), (x1, y0), (x1, y1), (x0, y1)])
    return out


def main(level=11, output="docs/cover.png"):
    fig, ax = plt.subplots(figsize=(9, 5.2), dpi=110)
    for mode, colour in MODES:
        region = quadrel_geo.cover(SWITZERLAND, level, mode=mode)
        ax.add_collection(PolyCollection(boxes(region), facecolors=colour, edgecolors="white", linewidths=0.6,
                                         label=f'mode="{mode}": {region.size()} cells'))
        print(f"{mode:>10}: {region.size()} cells")
    x, y = SWITZERLAND.exterior.xy
    ax.plot(x, y, color="#d62728", linewidth=1.6, label="Switzerland (Natural Earth, 23 vertices)")
    ax.set_xlim(5.8, 10.7)
    ax.set_ylim(45.6, 48.4)
    ax.set_aspect(1 / 0.69)  # degrees of longitude are shorter at 46.5 N
    ax.set_xlabel("longitude")
    ax.set_ylabel("latitude")
    ax.set_title(f"quadrel_geo.cover(switzerland, {level}, mode=...): level-{level} cells")
    ax.legend(loc="upper left", fontsize=8, framealpha=0.9)
    fig.tight_layout()
    fig.savefig(output)
    print(f"wrote {output}")


if __name__ == "__main__":
    main(*(int(a) if i == 0 else a for i, a in enumerate(sys.argv[1:])))
