"""The codec, per call: quadrel's functions against the peers' encode,
decode and text calls over the same points, a built-in call of the same
arity (the call floor), the bare loop and the C++ floor."""

import functools
import math
from functools import partial

import quadrel

from ..inputs import CODEC_LEVEL, city_points
from ..log import progress
from ..peers import peer
from ..results import Role, faster_than, within
from .loops import bare_loop_1, bare_loop_2, loop_1, loop_1p, loop_2, loop_3, loop_nested_2

SECTION = "Codec, per call"
H3_RES = 11         # ~2,150 m2 hexagons, the nearest to a level-21 cell
GEOHASH_CHARS = 8   # 40 bits, the nearest to level 21's 42


@functools.cache
def _inputs():
    """Points (lng, lat) and (lat, lng), and their codes at CODEC_LEVEL."""
    lnglat, _ = city_points()
    latlng = [(b, a) for a, b in lnglat]
    codes = [quadrel.get_code(a, b, CODEC_LEVEL) for a, b in lnglat]
    return lnglat, latlng, codes


@functools.cache
def _peer_codes():
    """Each peer's own codes of the same points: name -> list."""
    _, latlng, _ = _inputs()
    out = {}
    if h3 := peer("h3").load():
        from h3.api import basic_int
        out["h3 int"] = [basic_int.latlng_to_cell(a, b, H3_RES) for a, b in latlng]
        out["h3 str"] = [h3.int_to_str(c) for c in out["h3 int"]]
    if geohash := peer("python-geohash").load():
        out["python-geohash"] = [geohash.encode(a, b, GEOHASH_CHARS) for a, b in latlng]
    if pygeohash := peer("pygeohash").load():
        out["pygeohash"] = [pygeohash.encode(a, b, GEOHASH_CHARS) for a, b in latlng]
    if pymorton := peer("pymorton").load():
        out["pymorton"] = [pymorton.interleave_latlng(a, b) for a, b in latlng]
    if s2 := peer("s2sphere").load():
        out["s2sphere"] = [s2.CellId.from_lat_lng(s2.LatLng.from_degrees(a, b)) for a, b in latlng]
    return out


def encode(run):
    lnglat, latlng, _ = _inputs()
    n, L = len(lnglat), CODEC_LEVEL
    with run.op(SECTION, "encode one point", "call", readme=True) as op:
        op.time(Role.QUADREL, f"get_code(lng, lat, {L})", partial(loop_3, quadrel.get_code, lnglat, L), n,
                targets=(faster_than(), within(1.3, Role.CALL_FLOOR)))
        if h3 := peer("h3").load():
            from h3.api import basic_int
            op.time(Role.PEER, f"latlng_to_cell, int API, res {H3_RES}",
                    partial(loop_3, basic_int.latlng_to_cell, latlng, H3_RES), n, peer="h3")
            op.time(Role.PEER, f"latlng_to_cell, str API, res {H3_RES}",
                    partial(loop_3, h3.latlng_to_cell, latlng, H3_RES), n, peer="h3", variant=True)
        for name in ("python-geohash", "pygeohash"):
            if lib := peer(name).load():
                op.time(Role.PEER, f"encode, {GEOHASH_CHARS} chars", partial(loop_3, lib.encode, latlng, GEOHASH_CHARS),
                        n, peer=name)
        if pymorton := peer("pymorton").load():
            op.time(Role.PEER, "interleave_latlng", partial(loop_2, pymorton.interleave_latlng, latlng), n,
                    peer="pymorton")
        if s2 := peer("s2sphere").load():
            op.time(Role.PEER, "CellId.from_lat_lng(LatLng.from_degrees)",
                    partial(loop_nested_2, s2.CellId.from_lat_lng, s2.LatLng.from_degrees, latlng), n, peer="s2sphere")
        op.time(Role.CALL_FLOOR, "math.fma(a, b, c)", partial(loop_3, math.fma, lnglat, float(L)), n)
        op.time(Role.PYTHON_FLOOR, "bare loop: for a, b in pairs", partial(bare_loop_2, lnglat), n)
        run.cpp_floor(op, "BM_grid_encode")
    progress(op.name)


def decode(run):
    _, _, codes = _inputs()
    theirs = _peer_codes()
    n = len(codes)
    with run.op(SECTION, "decode one code", "call", readme=True) as op:
        op.time(Role.QUADREL, "decode_by_mortix(code)", partial(loop_1, quadrel.decode_by_mortix, codes), n,
                targets=(faster_than(), within(1.5, Role.CALL_FLOOR)))
        if h3 := peer("h3").load():
            from h3.api import basic_int
            op.time(Role.PEER, "cell_to_latlng, int API", partial(loop_1, basic_int.cell_to_latlng, theirs["h3 int"]),
                    n, peer="h3")
            op.time(Role.PEER, "cell_to_latlng, str API", partial(loop_1, h3.cell_to_latlng, theirs["h3 str"]), n,
                    peer="h3", variant=True)
        for name in ("python-geohash", "pygeohash"):
            if lib := peer(name).load():
                op.time(Role.PEER, "decode", partial(loop_1, lib.decode, theirs[name]), n, peer=name)
        if pymorton := peer("pymorton").load():
            op.time(Role.PEER, "deinterleave_latlng", partial(loop_1, pymorton.deinterleave_latlng, theirs["pymorton"]),
                    n, peer="pymorton")
        if s2 := peer("s2sphere").load():
            op.time(Role.PEER, "CellId.to_lat_lng (radians, no degrees)",
                    partial(loop_1, s2.CellId.to_lat_lng, theirs["s2sphere"]), n, peer="s2sphere")
        op.time(Role.CALL_FLOOR, "abs(x)", partial(loop_1, abs, codes), n)
        op.time(Role.PYTHON_FLOOR, "bare loop: for x in xs", partial(bare_loop_1, codes), n)
        run.cpp_floor(op, "BM_grid_decode")
    progress(op.name)


def text(run):
    """Geohash codes are text already (their encode makes the text);
    pymorton has no text form."""
    _, _, codes = _inputs()
    theirs = _peer_codes()
    n, L = len(codes), CODEC_LEVEL
    fcodes = [float(c) for c in codes]
    with run.op(SECTION, "render one code as text", "call", readme=True) as op:
        op.time(Role.QUADREL, f"to_string(code, {L})", partial(loop_1p, quadrel.to_string, codes, L), n,
                targets=(faster_than(), within(1.5, Role.CALL_FLOOR)))
        if h3 := peer("h3").load():
            op.time(Role.PEER, "int_to_str", partial(loop_1, h3.int_to_str, theirs["h3 int"]), n, peer="h3")
        if s2 := peer("s2sphere").load():
            op.time(Role.PEER, "CellId.to_token", partial(loop_1, s2.CellId.to_token, theirs["s2sphere"]), n,
                    peer="s2sphere")
        op.time(Role.CALL_FLOOR, "math.copysign(x, y)", partial(loop_1p, math.copysign, fcodes, float(L)), n)
        run.cpp_floor(op, "BM_code_text")
    progress(op.name)


def axis(run):
    """One coordinate to its axis code and back; no peer has these."""
    lnglat, _, _ = _inputs()
    lngs = [a for a, _ in lnglat]
    axis_codes = [quadrel.dec2code(x, CODEC_LEVEL) for x in lngs]
    n = len(lngs)
    with run.op(SECTION, "axis code of one coordinate", "call") as op:
        op.time(Role.QUADREL, f"dec2code(dec, {CODEC_LEVEL})", partial(loop_1p, quadrel.dec2code, lngs, CODEC_LEVEL),
                n, targets=(within(1.5, Role.CALL_FLOOR),))
        op.time(Role.CALL_FLOOR, "math.copysign(x, y)", partial(loop_1p, math.copysign, lngs, 1.0), n)
        run.cpp_floor(op, "BM_axis_encode")
    with run.op(SECTION, "coordinate of one axis code", "call") as op:
        op.time(Role.QUADREL, "code2dec(x)", partial(loop_1, quadrel.code2dec, axis_codes), n,
                targets=(within(1.5, Role.CALL_FLOOR),))
        op.time(Role.CALL_FLOOR, "abs(x)", partial(loop_1, abs, axis_codes), n)
        run.cpp_floor(op, "BM_axis_decode")
    progress("axis codes")
