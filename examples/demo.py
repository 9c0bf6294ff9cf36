"""A short tour of quadrel: codes of real places, a cell and its family,
and regions around a city with their measures."""

import quadrel
from quadrel import QuadrelCell, QuadrelRegion, decode_by_mortix, get_code, to_string
from quadrel import spatial_analysis

PLACES = {
    "Agra, Taj Mahal": (78.0421, 27.1751),
    "Beijing, Tiananmen": (116.3975, 39.9087),
    "Paris, Eiffel Tower": (2.2945, 48.8584),
    "Rio de Janeiro, Christ the Redeemer": (-43.2105, -22.9519),
}


def codes_of_places():
    print("== Codes of places (longitude, latitude -> code, text, decoded corner)")
    for name, (lng, lat) in PLACES.items():
        print(f"{name} ({lng}, {lat})")
        for level in (9, 15, 21, 32):
            code = get_code(lng, lat, level)
            back = decode_by_mortix(code)
            print(f"  level {level:2}: {code:20}  {to_string(code, level):37}  {back}")


def a_cell_and_its_family():
    print("\n== The level-12 cell of the Eiffel Tower")
    cell = QuadrelCell.from_coords(*PLACES["Paris, Eiffel Tower"], 12)
    print(f"cell     {cell.to_string_py()}  code {cell.code}")
    chain, up = [], cell.parent()
    while up is not None:
        chain.append(f"{up.level}:{up.code:#x}")
        up = up.parent()
    print("parents  " + " -> ".join(chain))
    for child in cell.children():
        print(f"child    level {child.level} code {child.code} "
              f"(descendant of the cell: {child.is_descendant_of(cell)})")


def regions_around_a_city():
    print("\n== Regions around Beijing at level 15 (one-minute cells)")
    rect = QuadrelRegion.from_rectangle(116.2, 39.8, 116.6, 40.1, 15)
    poly = QuadrelRegion.from_polygon([(116.4, 39.7), (116.8, 39.9), (116.5, 40.2)], 15)
    print(f"rectangle 116.2..116.6 E x 39.8..40.1 N: {rect.size()} cells")
    print(f"polygon (bounding box 116.4..116.8 E x 39.7..40.2 N): {poly.size()} cells")
    print(f"first cells: {rect.to_strings()[:3]}")
    print(f"first corners: {rect.to_coordinates()[:2]}")
    both = rect.intersection(poly)
    print(f"intersection {both.size()}, union {rect.union(poly).size()}, "
          f"rectangle only {rect.difference(poly).size()}")
    print(f"Tiananmen in the rectangle: {rect.contains_point(*PLACES['Beijing, Tiananmen'])}")
    print(f"jaccard_similarity {spatial_analysis.jaccard_similarity(rect, poly):.4f}")
    print(f"overlap_ratio      {spatial_analysis.overlap_ratio(rect, poly):.4f}")
    print(f"compactness        {spatial_analysis.compactness(rect):.4f}")


if __name__ == "__main__":
    print(f"quadrel exports: {', '.join(quadrel.__all__)}\n")
    codes_of_places()
    a_cell_and_its_family()
    regions_around_a_city()
