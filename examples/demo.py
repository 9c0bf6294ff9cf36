"""What quadrel is for, in one screen: points to codes and back, a cell and
its neighbourhood, a region from a rectangle, set algebra between two
regions and how similar they are.

    python examples/demo.py        # or: make demo

Every figure is computed by the module as the demo runs. Where a result
follows a rule that might surprise, one line beside it says which; the
README's "Rules that surprise" has the whole list.
"""

import quadrel_io
from quadrel import QuadrelCell, QuadrelRegion, decode_by_mortix, get_code, spatial_analysis, to_string

PLACES = {  # (longitude, latitude): longitude first, everywhere in quadrel
    "Eiffel Tower, Paris": (2.2945, 48.8584),
    "Tiananmen, Beijing": (116.3975, 39.9087),
    "Christ the Redeemer, Rio de Janeiro": (-43.2105, -22.9519),
}
LEVELS = (9, 15, 21)
MINUTE = 1 / 60  # the edge of a level-15 cell, in degrees
CENTRAL = (116.2, 39.8, 116.6, 40.1)  # min_lng, min_lat, max_lng, max_lat
EAST = (116.4, 39.7, 116.9, 40.0)


def pair(point):
    return f"({point[0]:.6f}, {point[1]:.6f})"


def box(rectangle):
    min_lng, min_lat, max_lng, max_lat = rectangle
    return f"{min_lng}..{max_lng} E x {min_lat}..{max_lat} N"


def points_to_codes_and_back():
    print("== Points to codes and back")
    print("levels 9, 15 and 21: cells of one degree, one minute and one second")
    for name, (lng, lat) in PLACES.items():
        print(f"{name} ({lng}, {lat})")
        for level in LEVELS:
            code = get_code(lng, lat, level)
            print(f"  level {level:2}  {code:20}  {to_string(code, level):24}  "
                  f"corner {pair(decode_by_mortix(code))}")
    print("Each level adds one digit to the text: a coarser cell's digits begin the finer one's.")
    print("The corner is the one nearest to (0, 0): Rio's cells lie west and south of their corners.")


def a_cell_and_its_neighbourhood():
    cell = QuadrelCell.from_coords(*PLACES["Tiananmen, Beijing"], 15)
    print(f"\n== The level-15 cell of Tiananmen: {cell.to_string_py()}, code {cell.code}")
    min_lng, min_lat, max_lng, max_lat = quadrel_io.cell_bounds(cell.code, cell.level)
    print(f"bounds {min_lng:.6f}..{max_lng:.6f} E, {min_lat:.6f}..{max_lat:.6f} N (quadrel_io.cell_bounds)")
    # The centres of the eight cells around it lie one cell edge away.
    centre_lng, centre_lat = (min_lng + max_lng) / 2, (min_lat + max_lat) / 2
    print("the cell and its eight neighbours, north up:")
    neighbours = []
    for row in (1, 0, -1):
        around = [QuadrelCell.from_coords(centre_lng + column * MINUTE, centre_lat + row * MINUTE, 15)
                  for column in (-1, 0, 1)]
        texts = [other.to_string_py() for other in around]
        if row == 0:
            texts[1] = f"[{texts[1]}]"
            del around[1]
        neighbours += around
        print("  " + "  ".join(f"{text:19}" for text in texts).rstrip())
    adjacent = sum(cell.is_adjacent_to(other) for other in neighbours)
    print(f"cell.is_adjacent_to holds for {adjacent} of the 8: it tests code distances of 1, 2, 4 or 8")
    print("(the lowest digits of a code), not places on the map; see the README")


def regions_and_similarity():
    central = QuadrelRegion.from_rectangle(*CENTRAL, 15)
    east = QuadrelRegion.from_rectangle(*EAST, 15)
    print("\n== Regions from rectangles at level 15")
    print(f"central Beijing, {box(CENTRAL)}: {central.size()} cells")
    corners = central.to_coordinates()
    columns, rows = len({lng for lng, _ in corners}), len({lat for _, lat in corners})
    width, height = (round((CENTRAL[i + 2] - CENTRAL[i]) / MINUTE) for i in (0, 1))
    print(f"  {columns} x {rows} cells for {width} x {height} minutes: the walk samples one cell edge apart from")
    print("  the minimum corner, and samples the maximum edge too when the running sum reaches it")
    for name, point in PLACES.items():
        print(f"  contains {name}: {central.contains_point(*point)}")
    print(f"east of it, {box(EAST)}: {east.size()} cells")
    print("\n== Set algebra (both at level 15: regions of different levels raise AbortException)")
    print(f"union {central.union(east).size()}, intersection {central.intersection(east).size()}, "
          f"central - east {central.difference(east).size()}, "
          f"symmetric difference {central.symmetric_difference(east).size()}")
    print(f"intersects {central.intersects(east)}, is_subset {central.is_subset(east)}")
    print("\n== How similar they are")
    print(f"jaccard_similarity(central, east) = {spatial_analysis.jaccard_similarity(central, east):.4f}"
          "  shared cells over all cells")
    print(f"overlap_ratio(central, east)      = {spatial_analysis.overlap_ratio(central, east):.4f}"
          "  shared cells over the first region's cells")
    print(f"overlap_ratio(east, central)      = {spatial_analysis.overlap_ratio(east, central):.4f}")


if __name__ == "__main__":
    print("quadrel: longitudes and latitudes to codes of a global grid, and back")
    print("Coordinates are (longitude, latitude), longitude first, everywhere.\n")
    points_to_codes_and_back()
    a_cell_and_its_neighbourhood()
    regions_and_similarity()
