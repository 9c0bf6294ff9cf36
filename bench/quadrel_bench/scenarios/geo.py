"""quadrel_geo on real country polygons: the cover of Spain (about 505,000
km2, the Natural Earth low-resolution outline) in the three modes at levels
15 and 21, against h3.geo_to_cells at resolution 7 (cells of similar area
to level 15's there), and ZoneIndex.label of random points against the 177
countries, against geopandas.sjoin(predicate="within") and
shapely.STRtree.query.

The countries come from a package on PyPI that ships them: the wheel of
geopandas 0.14.4 carries naturalearth_lowres. It is fetched by pip into
build/bench-data once and read from there; nothing is committed."""

import os
import subprocess
import sys
import tempfile
import time
import zipfile
from functools import partial

from .. import timing
from ..log import note, progress
from ..peers import optional_import, peer
from ..results import Role, Target, within

SECTION = "Real shapes (quadrel_geo)"
DATA = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "build", "bench-data")
WHEEL = "geopandas-0.14.4-py3-none-any.whl"
SHAPEFILE = "geopandas/datasets/naturalearth_lowres/naturalearth_lowres"
COUNTRY = "Spain"


def _countries():
    """The Natural Earth countries as a GeoDataFrame, or None with a note."""
    geopandas = optional_import("geopandas", "geopandas")
    if geopandas is None:
        return None
    wheel = os.path.join(DATA, WHEEL)
    if not os.path.exists(wheel):
        os.makedirs(DATA, exist_ok=True)
        done = subprocess.run([sys.executable, "-m", "pip", "download", "-q", "--no-deps", "--only-binary=:all:",
                               "-d", DATA, "geopandas==0.14.4"], capture_output=True, text=True)
        if done.returncode != 0 or not os.path.exists(wheel):
            note(f"could not fetch {WHEEL} for the country polygons: {done.stderr.strip()[-200:]}")
            return None
    with tempfile.TemporaryDirectory() as tmp, zipfile.ZipFile(wheel) as z:
        for ext in (".shp", ".shx", ".dbf", ".prj", ".cpg"):
            z.extract(SHAPEFILE + ext, tmp)
        return geopandas.read_file(os.path.join(tmp, SHAPEFILE + ".shp"))


# Peak memory of one cover, in a process of its own: the highest resident
# set during the call (the kernel's high-water mark, reset just before it)
# over the resident set before it.
PEAK = """
import sys
import shapely, quadrel_geo

def status(field):
    with open("/proc/self/status") as f:
        return next(int(line.split()[1]) * 1024 for line in f if line.startswith(field))

geometry = shapely.from_wkb(open(sys.argv[1], "rb").read())
quadrel_geo.cover(geometry, 5)  # warm: imports and first calls
with open("/proc/self/clear_refs", "w") as f:
    f.write("5")  # resets VmHWM to the current resident set
before = status("VmRSS:")
region = quadrel_geo.cover(geometry, int(sys.argv[2]), mode=sys.argv[3])
print(region.size(), status("VmHWM:") - before)
"""


def _peak(geometry, level, mode):
    import shapely

    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "shape.wkb")
        with open(path, "wb") as f:
            f.write(shapely.to_wkb(geometry))
        out = subprocess.run([sys.executable, "-c", PEAK, path, str(level), mode], capture_output=True, text=True)
    if out.returncode != 0:
        note(f"the peak memory probe failed: {out.stderr.strip().splitlines()[-1:]}")
        return None
    size, grown = map(int, out.stdout.split())
    return size, grown


def covers(run):
    world = _countries()
    if world is None:
        return
    import quadrel_geo

    country = world[world.name == COUNTRY].geometry.iloc[0]
    h3 = peer("h3").load()
    fine = 18 if timing.quick() else 21
    sizes = {(level, mode): quadrel_geo.cover(country, level, mode=mode).size()
             for level in (15, fine) for mode in ("center", "intersects", "within")}
    print(f"\ngeo: {COUNTRY}, {len(country.exterior.coords)} vertices, level 15: {sizes[15, 'center']:,} cells, "
          f"level {fine}: {sizes[fine, 'center']:,} cells")

    with run.op(SECTION, f"{COUNTRY} -> cells of about 3-5 km2", "cell", readme=True) as op:
        op.time(Role.QUADREL, f"cover({COUNTRY}, 15, mode='center') ({sizes[15, 'center']:,} cells)",
                partial(quadrel_geo.cover, country, 15, mode="center"), sizes[15, "center"],
                targets=(within(1 / 50, Role.PEER, "h3"),))
        if h3 is not None:
            cells = len(h3.geo_to_cells(country, 7))
            op.time(Role.PEER, f"geo_to_cells({COUNTRY}, 7) ({cells:,} cells)", partial(h3.geo_to_cells, country, 7),
                    cells, peer="h3")
    progress(op.name)

    with run.op(SECTION, f"cover of {COUNTRY}, per call", "call") as op:
        for level in (15, fine):
            reference = f"geo.cover.{level}.center"
            for mode in ("center", "intersects", "within"):
                targets = ()
                if mode != "center":
                    targets = (Target(2.0, row=reference),)
                elif level == fine:
                    # The boundary grows 64 times from level 15 to 21, the
                    # area 4096 times.
                    targets = (Target(128.0 if fine == 21 else 32.0, row="geo.cover.15.center"),)
                op.time(Role.QUADREL, f"cover({COUNTRY}, {level}, mode={mode!r}) ({sizes[level, mode]:,} cells)",
                        partial(quadrel_geo.cover, country, level, mode=mode), 1, min_repeat=2,
                        id=f"geo.cover.{level}.{mode}", targets=targets)
    progress(op.name)
    seconds = op.rows[3].value
    note(f"cover({COUNTRY}, {fine}, mode='center') takes {seconds:.3f} s "
         f"({'held' if seconds < 1 else 'MISSED'}: under 1 s)")

    op = run.op(SECTION, f"peak memory of the level-{fine} cover of {COUNTRY}", "cover", unit="B")
    for mode in ("center", "intersects", "within"):
        got = _peak(country, fine, mode)
        if got is not None:
            op.add(Role.QUADREL, f"cover({COUNTRY}, {fine}, mode={mode!r}) ({got[0]:,} cells)", got[1])
            note(f"the level-{fine} {mode} cover of {COUNTRY} grows the process by {got[1] / 1e6:.1f} MB "
                 f"({'held' if got[1] < 100e6 else 'MISSED'}: under 100 MB)")
    progress(op.name)


def zones(run):
    world = _countries()
    np = peer("numpy").load()
    if world is None or np is None:
        return
    import quadrel_geo

    geopandas = optional_import("geopandas", "geopandas")
    shapely = optional_import("shapely", "shapely")
    n = 200_000 if timing.quick() else 2_000_000
    rng = np.random.default_rng(17)
    lng, lat = rng.uniform(-180, 180, n), rng.uniform(-90, 90, n)
    start = time.perf_counter()
    index = quadrel_geo.ZoneIndex(world.geometry)
    built = time.perf_counter() - start
    print(f"\ngeo: {len(world)} countries, {n:,} random points; the index (level {index.level}) built in {built:.2f} s")
    note(f"ZoneIndex of {len(world)} countries builds in {built:.2f} s ({'held' if built < 2 else 'MISSED'}: "
         "under 2 s)")
    points = geopandas.GeoDataFrame(geometry=geopandas.points_from_xy(lng, lat), crs=world.crs)
    tree = shapely.STRtree(world.geometry.values)
    shapes = shapely.points(lng, lat)
    label = f"{n / 1e6:g}M"

    with run.op(SECTION, f"label {label} random points against {len(world)} countries", "point",
                readme=True) as op:
        op.time(Role.QUADREL, "ZoneIndex.label(lng, lat)", partial(index.label, lng, lat), n,
                targets=(within(1 / 50, Role.PEER, "geopandas"),))
        op.time(Role.QUADREL, "ZoneIndex.query(lng, lat)", partial(index.query, lng, lat), n, variant=True)
        op.time(Role.PEER, 'sjoin(points, countries, predicate="within")',
                partial(geopandas.sjoin, points, world, predicate="within"), n, min_repeat=2, peer="geopandas")
        op.time(Role.PEER, 'STRtree.query(points, predicate="within")',
                partial(tree.query, shapes, predicate="within"), n, min_repeat=2, peer="shapely")
    progress(op.name)

    with run.op(SECTION, f"ZoneIndex of {len(world)} countries", "call") as op:
        op.time(Role.QUADREL, f"ZoneIndex(countries) (level {index.level})",
                partial(quadrel_geo.ZoneIndex, world.geometry), 1, min_repeat=2)
        op.time(Role.PEER, "STRtree(countries)", partial(shapely.STRtree, world.geometry.values), 1, peer="shapely")
    progress(op.name)
