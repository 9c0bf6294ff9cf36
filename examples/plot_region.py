"""Draws a region over the points that built it, from its GeoJSON.

    python examples/plot_region.py                 # writes docs/region.png
    python examples/plot_region.py out.png --level 15 --points 1500

Points scatter around central Beijing; each becomes its cell at the level,
the cells form a region, and quadrel_io.to_geojson gives the cells (filled)
and, with merge=True, the region's outline (drawn over them, holes
included). Needs matplotlib (the `examples` extra).
"""

import argparse
import pathlib
import random

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402
from matplotlib.patches import Polygon  # noqa: E402

import quadrel  # noqa: E402
from quadrel_io import to_geojson  # noqa: E402

CENTRE = (116.3975, 39.9087)  # Tian'anmen, Beijing


def make_points(n, seed):
    rng = random.Random(seed)
    points = []
    for _ in range(n):
        # two clusters and a thin scatter, so that the region has holes and islands
        if rng.random() < 0.8:
            lng = rng.gauss(CENTRE[0], 0.035)
            lat = rng.gauss(CENTRE[1], 0.025)
        else:
            lng = rng.gauss(CENTRE[0] + 0.09, 0.012)
            lat = rng.gauss(CENTRE[1] - 0.05, 0.012)
        points.append((lng, lat))
    return points


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("output", nargs="?", default=str(pathlib.Path(__file__).parent.parent / "docs" / "region.png"))
    parser.add_argument("--level", type=int, default=16)
    parser.add_argument("--points", type=int, default=2500)
    parser.add_argument("--seed", type=int, default=11)
    args = parser.parse_args(argv)

    points = make_points(args.points, args.seed)
    region = quadrel.QuadrelRegion.from_codes(
        [quadrel.get_code(lng, lat, args.level) for lng, lat in points], args.level)
    cells = to_geojson(region)["features"]
    (outline,) = to_geojson(region, merge=True)["features"]

    fig, ax = plt.subplots(figsize=(6.4, 5.6), dpi=90)
    for feature in cells:
        (ring,) = feature["geometry"]["coordinates"]
        ax.add_patch(Polygon(ring, closed=True, facecolor="#cfe3f7", edgecolor="#9cc3e8", linewidth=0.4))
    for polygon in outline["geometry"]["coordinates"]:
        for k, ring in enumerate(polygon):
            xs, ys = zip(*ring)
            ax.plot(xs, ys, color="#1f4e8c" if k == 0 else "#c0392b", linewidth=1.4)
    ax.scatter(*zip(*points), s=2, color="#333333", zorder=3)
    ax.set_aspect(1 / 0.766)  # one degree of longitude is cos(40°) of one of latitude
    ax.set_xlabel("longitude")
    ax.set_ylabel("latitude")
    holes = sum(len(p) - 1 for p in outline["geometry"]["coordinates"])
    ax.set_title(f"{len(points):,} points, {region.size():,} cells of level {args.level}: "
                 f"{len(outline['geometry']['coordinates'])} polygons, {holes} holes", fontsize=10)
    fig.tight_layout()
    fig.savefig(args.output)
    print(f"wrote {args.output}")


if __name__ == "__main__":
    main()
