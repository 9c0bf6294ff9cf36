"""Tests of the byte form of regions (quadrel_io.to_bytes / from_bytes).

A plain-Python reader of the format, built from its written description,
is the oracle for the extension's writer (the record holds the region's
containers as they are, so only a reader can judge it), and a plain-Python
writer of the first version checks that such records are still read; the
reader is driven with hand-made hostile records (one per check, with the
message it must give) and fuzzed with random and mutated valid records,
which must only ever give a valid region or ValueError.
"""

import pickle
import re
import signal
import struct
import time
import zlib

import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

from quadrel import QuadrelRegion
from quadrel_io import from_bytes, to_bytes
from support import SANITIZED, examples, run_python

U64_MAX = 2**64 - 1
HEADER = struct.Struct("<4sBBH4Q")


# --------------------------------------------------------------------------
# The oracle: the format as docs/format.md writes it down.

def varint(v):
    out = bytearray()
    while v >= 0x80:
        out.append(v & 0x7F | 0x80)
        v >>= 7
    out.append(v)
    return bytes(out)


def runs_of(units):
    """Maximal runs of consecutive integers, as (first, last)."""
    runs = []
    for u in units:
        if runs and u == runs[-1][1] + 1:
            runs[-1][1] = u
        else:
            runs.append([u, u])
    return runs


def record(body, *, count, runs, level=7, shift=0, magic=b"QRGN", version=1, reserved=0, body_size=None,
           crc=None):
    """A record with the given header fields around `body` (of the first
    version unless asked); the checksum is computed unless given."""
    head = HEADER.pack(magic, version, shift, reserved, level, count, runs,
                       len(body) if body_size is None else body_size)
    data = head + body
    return data + struct.pack("<I", zlib.crc32(data) if crc is None else crc)


def record2(body, *, count, pieces, level=7, reserved=0):
    """A record of the current version around a body of pieces."""
    return record(body, count=count, runs=pieces, level=level, version=2, reserved=reserved)


# The hole fields: a code whose minute or second field (of either axis)
# has its top four bits set holds no point.
HOLE_FIELDS = [sum(1 << (low + 2 * i) for i in range(4)) for low in (38, 39, 26, 27)]


def is_hole(code):
    return any(code & m == m for m in HOLE_FIELDS)


def read_varint(data, at):
    value, shift = 0, 0
    while True:
        b = data[at]
        at += 1
        value |= (b & 0x7F) << shift
        shift += 7
        if not b & 0x80:
            return value, at


def spread(offset):
    """A cell's offset along one axis as the even bits of a chunk position."""
    return sum((offset >> i & 1) << (2 * i) for i in range(8))


def decode(data, kinds=None):
    """(level, codes) of a record of the current version, as docs/format.md
    describes it (trusting it: the extension's reader does the checking);
    the kind of each piece appended to `kinds` when given."""
    magic, version, _, _, level, count, pieces, body = HEADER.unpack_from(data)
    assert magic == b"QRGN" and version == 2
    assert zlib.crc32(data[:-4]) == struct.unpack_from("<I", data, len(data) - 4)[0]
    at, end, codes, last = HEADER.size, HEADER.size + body, [], None
    for _ in range(pieces):
        kind = data[at]
        at += 1
        if kinds is not None:
            kinds.append(kind)
        gap, at = read_varint(data, at)
        first = gap if last is None else last + 1 + gap
        if kind != 0:
            k = data[at]
            at += 1
            stride, shift = 4 ** k, 2 * k
            residue = first % stride
            key = first & ~(((1 << 16) - 1) << shift) & U64_MAX

            def code(p):
                return key | (p << shift)

            start = (first >> shift) & 0xFFFF
        if kind == 0:  # sparse
            n, at = read_varint(data, at)
            piece = [first]
            for _ in range(n):
                d, at = read_varint(data, at)
                piece.append(piece[-1] + 1 + d)
        elif kind == 1:  # array
            n, at = read_varint(data, at)
            positions = [start]
            for _ in range(n):
                d, at = read_varint(data, at)
                positions.append(positions[-1] + 1 + d)
            piece = [code(p) for p in positions]
        elif kind == 2:  # bitmap
            bits = int.from_bytes(data[at:at + 8192], "little")
            at += 8192
            piece = [code(p) for p in range(1 << 16) if bits >> p & 1]
        elif kind == 3:  # spans: member positions, holes bridged
            n, at = read_varint(data, at)
            piece, p = [], start
            for i in range(n + 1):
                if i:
                    d, at = read_varint(data, at)
                    p = last_p + 2 + d
                length, at = read_varint(data, at)
                last_p = p + length
                piece += [code(q) for q in range(p, last_p + 1) if not is_hole(code(q))]
        elif kind == 5:  # product: the cells whose longitude and latitude offsets are both listed
            lngs = int.from_bytes(data[at:at + 32], "little")
            lats = int.from_bytes(data[at + 32:at + 64], "little")
            at += 64
            piece = sorted(code(spread(x) | spread(y) << 1)
                           for x in range(256) if lngs >> x & 1 for y in range(256) if lats >> y & 1)
        elif kind == 6:  # packed: the bitmap's words that are not empty, after their mask
            mask = int.from_bytes(data[at:at + 128], "little")
            at += 128
            piece = []
            for w in range(1024):
                if mask >> w & 1:
                    word = int.from_bytes(data[at:at + 8], "little")
                    at += 8
                    assert word != 0
                    piece += [code(64 * w + j) for j in range(64) if word >> j & 1]
        else:  # full: every member of the lattice from first to last
            assert kind == 4
            extent, at = read_varint(data, at)
            piece = [c for c in range(first, first + extent + 1, stride) if not is_hole(c)]
            assert all(c % stride == residue for c in piece)
        codes += piece
        last = piece[-1]
    assert at == end and len(codes) == count
    return level, codes


def v1_record(codes, level):
    codes = sorted(set(codes))
    if not codes:
        return record(b"", count=0, runs=0, level=level)
    everything = 0
    for c in codes:
        everything |= c
    shift = 63 if everything == 0 else min(63, (everything & -everything).bit_length() - 1)
    body = bytearray()
    nxt = 0
    runs = runs_of([c >> shift for c in codes])
    for first, last in runs:
        body += varint(first - nxt) + varint(last - first)
        nxt = last + 2
    return record(bytes(body), count=len(codes), runs=len(runs), level=level, shift=shift)


def fix_crc(data):
    """The same bytes with the trailer recomputed (to reach the checks
    behind the checksum)."""
    if len(data) < 4:
        return data
    return data[:-4] + struct.pack("<I", zlib.crc32(data[:-4]))


def assert_valid(region):
    """What any region the reader returns must satisfy: distinct codes
    (the count equals the number of members), each a member, and an
    encoding that is the record itself."""
    codes = region.codes
    assert region.size() == len(codes)
    assert all(region.contains(c) for c in codes)


# --------------------------------------------------------------------------
# Regions to test with.

def rectangle(level):
    return QuadrelRegion.from_rectangle(116.0, 39.0, 116.05, 39.05, level)


def half_of(region):
    return QuadrelRegion.from_codes([c for c in region.codes if (c * 0x9E3779B97F4A7C15) >> 63 & 1], region.level)



REGIONS = {
    "empty": lambda: QuadrelRegion(9),
    "empty at the top level": lambda: QuadrelRegion(U64_MAX),
    "zero": lambda: QuadrelRegion.from_codes([0], 7),
    "one code": lambda: QuadrelRegion.from_codes([339638376531246140], 32),
    "the largest code": lambda: QuadrelRegion.from_codes([U64_MAX], 32),
    "both ends": lambda: QuadrelRegion.from_codes([0, U64_MAX], 32),
    "top bit only": lambda: QuadrelRegion.from_codes([2**63], 1),
    "zero and top bit": lambda: QuadrelRegion.from_codes([0, 2**63], 1),
    "low bits set": lambda: QuadrelRegion.from_codes([1, 2, 3, 5, 2**40 + 1], 16),
    "run to the end": lambda: QuadrelRegion.from_codes(range(U64_MAX - 300, U64_MAX + 1), 32),
    "dense level 21": lambda: rectangle(21),
    "dense level 15": lambda: rectangle(15),
    "dense level 32": lambda: QuadrelRegion.from_rectangle(116.0, 39.0, 116.0005, 39.0005, 32),
    "huge level": lambda: QuadrelRegion.from_rectangle(0.0, 0.0, 0.01, 0.0, 40),
    "random": lambda: QuadrelRegion.from_codes([(i * 0x9E3779B97F4A7C15) % 2**64 for i in range(5000)], 32),
    # Half the cells of level-32 squares: chunks they fill in part, the
    # bitmap without its empty words (many members, or a cluster of few).
    "half a square": lambda: half_of(QuadrelRegion.from_rectangle(116.0, 39.9, 116.0 + 300 / 7372800,
                                                                  39.9 + 300 / 7372800, 32)),
    "a cluster": lambda: half_of(QuadrelRegion.from_rectangle(116.0, 39.9, 116.0 + 30 / 7372800,
                                                              39.9 + 30 / 7372800, 32)),
}


@pytest.mark.parametrize("name", REGIONS)
def test_round_trip_and_oracle(name):
    region = REGIONS[name]()
    data = to_bytes(region)
    if region.size() < 3_000_000:
        assert decode(data) == (region.level, sorted(region.codes))
    back = from_bytes(data)
    assert type(back) is QuadrelRegion
    assert back.codes == region.codes and back.level == region.level
    assert to_bytes(back) == data  # the same containers come back
    # A record of the first version of the same region reads the same.
    old = from_bytes(v1_record(region.codes, region.level))
    assert old.codes == region.codes and old.level == region.level


@pytest.mark.parametrize("kind", [bytes, bytearray, memoryview])
def test_reads_any_bytes_like_object(kind):
    region = REGIONS["low bits set"]()
    back = from_bytes(kind(to_bytes(region)))
    assert back.codes == region.codes


def test_wrong_argument_types():
    with pytest.raises(TypeError, match="argument 'data'"):
        from_bytes("QRGN")
    with pytest.raises(TypeError, match="argument 'region'"):
        to_bytes(b"QRGN")
    with pytest.raises(TypeError):
        from_bytes(memoryview(bytes(64))[::2])  # not one contiguous buffer


def test_byte_sizes_of_the_two_kinds_of_region():
    random_codes = [(i * 0x9E3779B97F4A7C15 + 12345) % 2**64 for i in range(200_000)]
    random_region = QuadrelRegion.from_codes(random_codes, 32)
    assert len(to_bytes(random_region)) <= 9 * random_region.size()
    square = QuadrelRegion.from_rectangle(116.0, 39.0, 116.25, 39.25, 21)
    assert len(to_bytes(square)) <= 0.05 * square.size()


@settings(max_examples=300, deadline=None)
@given(st.lists(st.integers(0, U64_MAX), max_size=60), st.integers(0, 63), st.integers(0, U64_MAX))
def test_round_trip_of_random_codes_at_every_shift(codes, shift, level):
    codes = [(c << shift) & U64_MAX for c in codes]
    region = QuadrelRegion.from_codes(codes, level)
    data = to_bytes(region)
    assert decode(data) == (level, sorted(set(codes)))
    back = from_bytes(data)
    assert back.codes == set(codes) and back.level == level
    assert from_bytes(v1_record(codes, level)).codes == set(codes)


@settings(max_examples=200, deadline=None)
@given(st.lists(st.tuples(st.integers(0, 2**20), st.integers(1, 300)), max_size=8), st.integers(0, 40))
def test_round_trip_of_runs(pieces, shift):
    codes, start = set(), 0
    for gap, length in pieces:
        start += gap
        codes.update(((start + k) << shift) & U64_MAX for k in range(length))
        start += length
    region = QuadrelRegion.from_codes(sorted(codes), 21)
    assert from_bytes(to_bytes(region)).codes == codes


# --------------------------------------------------------------------------
# Hostile records: each check of the reader, with its message.

GOOD = v1_record([1, 2, 3, 10], 7)            # runs (1..3) and (10)
RUNS = b"\x01\x02" + b"\x05\x00"

HOSTILE = {
    "empty": (b"", "empty: a region takes at least 44 bytes"),
    "cut in the magic": (b"QRG", "truncated"),
    "wrong magic": (b"PK\x03\x04" + bytes(60), "wrong magic prefix"),
    "wrong magic, short": (b"GIF", "wrong magic prefix"),
    "unknown version": (record(RUNS, count=4, runs=2, version=3), "unknown version 3"),
    "cut in the header": (GOOD[:30], "truncated: 30 bytes"),
    "cut in the runs": (GOOD[:-1], "truncated: the header announces 4 bytes of runs, 3 are present"),
    "bytes after the end": (GOOD + b"\x00", "1 bytes follow the end of the region"),
    "checksum": (record(RUNS, count=4, runs=2, crc=0), "checksum mismatch"),
    "shift above 63": (record(RUNS, count=4, runs=2, shift=64), "shift 64 is above 63"),
    "reserved bytes": (record(RUNS, count=4, runs=2, reserved=1), "reserved bytes"),
    "more runs than bytes": (record(RUNS, count=4, runs=3), "announces 3 runs, 4 bytes of runs hold at most 2"),
    "fewer codes than runs": (record(RUNS, count=1, runs=2), "announces 2 runs but only 1 codes"),
    "codes but no run": (record(RUNS, count=4, runs=0), "announces 4 codes but no run"),
    "empty with a shift": (record(b"", count=0, runs=0, shift=3), "shift 3 of an empty region is not 0"),
    "varint cut off": (record(b"\x01\x82", count=4, runs=1), "the length of run 0 is cut off"),
    "varint above 64 bits": (record(b"\xff" * 9 + b"\x02" + b"\x00", count=1, runs=1),
                             "the gap of run 0 does not fit in 64 bits"),
    "varint too long": (record(b"\x80" * 10 + b"\x01" + b"\x00", count=1, runs=1),
                        "does not fit in 64 bits"),
    "varint not shortest": (record(b"\x81\x00\x00", count=1, runs=1), "the gap of run 0 is not in its shortest form"),
    "gap past the end": (record(varint(U64_MAX) + b"\x00" + b"\x00\x00", count=2, runs=2),
                         "run 1 starts past the largest code"),
    "gap past the end, shifted": (record(varint(2**62) + b"\x00", count=1, runs=1, shift=2),
                                  "run 0 starts past the largest code"),
    "length past the end": (record(varint(U64_MAX - 1) + b"\x02", count=3, runs=1),
                            "run 0 ends past the largest code"),
    "runs hold more than the count": (record(RUNS, count=3, runs=2), "the runs hold more codes than the count of 3"),
    "runs hold fewer than the count": (record(RUNS, count=5, runs=2), "the runs hold 4 codes, the count says 5"),
    "bytes left after the runs": (record(RUNS + b"\x00\x00", count=4, runs=2),
                                  "2 bytes are left in the body after the last of 2 runs"),
    "shift not the largest": (record(b"\x02\x00", count=1, runs=1, shift=0), "shift 0 is not the largest"),
    # Pieces of the current version.
    "reserved bytes, current version": (record2(b"\x00\x01\x00", count=1, pieces=1, reserved=1),
                                        "reserved bytes 5 to 7 are not zero"),
    "unknown kind": (record2(b"\x07\x01\x00", count=1, pieces=1), "piece 0 has the unknown kind 7"),
    # A packed piece: k, then the 128-byte mask of the words held, then those words.
    "packed mask cut off": (record2(b"\x06\x00\x00" + bytes(100), count=1, pieces=1),
                            "the word mask of piece 0 is cut off by the end of the body"),
    "packed words cut off": (record2(b"\x06\x00\x00" + b"\x03" + bytes(127) + b"\x01" + bytes(7), count=1,
                                     pieces=1),
                             "the words of piece 0 are cut off by the end of the body"),
    "packed word held but empty": (record2(b"\x06\x00\x00" + b"\x03" + bytes(127) + b"\x01" + bytes(15), count=1,
                                           pieces=1),
                                   "word 1 of piece 0 is held but empty"),
    "packed not at its first code": (record2(b"\x06\x01\x00" + b"\x01" + bytes(127) + b"\x01" + bytes(7), count=1,
                                             pieces=1),
                                     "the bitmap of piece 0 does not start at its first code"),
    # At 4^25 a chunk has 2^14 positions: word 256 (position 16384) is past it.
    "packed past its chunk": (record2(b"\x06\x00\x19" + b"\x01" + bytes(31) + b"\x01" + bytes(95) + b"\x01" + bytes(7)
                                      + b"\x01" + bytes(7), count=2, pieces=1),
                              "the bitmap of piece 0 passes the end of its chunk"),
    # A product piece: k, then 32 bytes of longitude offsets and 32 of latitude offsets.
    "product on a coarse lattice": (record2(b"\x05\x00\x19" + b"\x01" + bytes(31) + b"\x01" + bytes(31), count=1, pieces=1),
                                    "the product piece 0 has a stride of 4^25, above 4^24"),
    "product cut off": (record2(b"\x05\x00\x00" + bytes(10), count=1, pieces=1),
                        "the offsets of piece 0 are cut off by the end of the body"),
    "product without latitudes": (record2(b"\x05\x00\x00" + b"\x01" + bytes(31) + bytes(32), count=1, pieces=1),
                                  "piece 0 has no longitude or no latitude offset"),
    "product not at its first code": (record2(b"\x05\x01\x00" + b"\x01" + bytes(31) + b"\x01" + bytes(31), count=1,
                                              pieces=1),
                                      "the offsets of piece 0 do not start at its first code"),
    "lattice above 4^31": (record2(b"\x04\x01\x20\x00", count=1, pieces=1), "a stride of 4^32, above 4^31"),
    "sparse piece too long": (record2(b"\x00\x01" + varint(256) + b"\x00" * 256, count=257, pieces=1),
                              "piece 0 holds 257 codes, more than the 256 of a sparse piece"),
    "sparse piece past the end": (record2(b"\x00" + varint(U64_MAX) + b"\x01\x00", count=2, pieces=1),
                                  "piece 0 passes the largest code"),
    "piece past the end": (record2(b"\x00" + varint(U64_MAX) + b"\x00\x00\x00\x00", count=2, pieces=2),
                           "piece 1 starts past the largest code"),
    "array past its chunk": (record2(b"\x01" + varint(65535) + b"\x00\x01\x00", count=2, pieces=1),
                             "piece 0 passes the end of its chunk"),
    "array too long": (record2(b"\x01\x00\x00" + varint(4096) + b"\x00" * 4096, count=4097, pieces=1),
                       "more than the 4096 of an array"),
    # Level-21 positions 1360 to 1375 are seconds 60 to 63: two spans with
    # only those between them are one.
    "spans that are one": (record2(b"\x03\x00\x0b\x01" + varint(0x54F) + b"\x0f\x00", count=1361, pieces=1),
                           "spans 0 and 1 of piece 0 are one span"),
    "one span": (record2(b"\x03\x00\x00\x00\x05", count=6, pieces=1), "holds 1 spans, not 2 to"),
    # A span that ends at the chunk's last position leaves no room for
    # another: the next one would start past the chunk, whatever its gap,
    # or (a gap of 2^32 - 65537) wrap round to its first positions.
    "span after a span at the chunk's end": (
        record2(b"\x03" + varint(65530) + b"\x00\x01\x05\x00\x00", count=7, pieces=1),
        "piece 0 passes the end of its chunk"),
    "span wrapping round after the chunk's end": (
        record2(b"\x03" + varint(65530) + b"\x00\x01\x05" + varint(2**32 - 65537) + b"\x00", count=7, pieces=1),
        "piece 0 passes the end of its chunk"),
    "span after a span at a coarse chunk's end": (  # 2^14 positions at 4^25
        record2(b"\x03" + varint((2**14 - 6) << 50) + b"\x19\x01\x05\x00\x00", count=7, pieces=1),
        "piece 0 passes the end of its chunk"),
    "span after a span one before the chunk's end": (
        record2(b"\x03" + varint(65529) + b"\x00\x01\x05\x00\x00", count=7, pieces=1),
        "piece 0 passes the end of its chunk"),
    "span on a hole": (record2(b"\x03" + varint(HOLE_FIELDS[0]) + b"\x00\x01\x00\x00\x00", count=2, pieces=1),
                       "a span of piece 0 starts or ends on a code no region holds"),
    "bitmap cut off": (record2(b"\x02\x00\x00" + bytes(100), count=1, pieces=1),
                       "the bitmap of piece 0 is cut off"),
    "bitmap not at its first code": (record2(b"\x02\x01\x00" + b"\x01" + bytes(8191), count=1, pieces=1),
                                     "the bitmap of piece 0 does not start at its first code"),
    "full stretch on a hole": (record2(b"\x04" + varint(HOLE_FIELDS[1]) + b"\x00\x04", count=5, pieces=1),
                               "the ends of piece 0 are no members of its lattice"),
    "pieces hold more than the count": (record2(b"\x04\x00\x00\x04", count=3, pieces=1),
                                        "the pieces hold more codes than the count of 3"),
    "pieces hold fewer than the count": (record2(b"\x04\x00\x00\x04", count=6, pieces=1),
                                         "the pieces hold 5 codes, the count says 6"),
    "bytes left after the pieces": (record2(b"\x04\x00\x00\x04\x00\x00\x00", count=5, pieces=1),
                                    "3 bytes are left in the body after the last of 1 pieces"),
    "more pieces than bytes": (record2(b"\x04\x00\x00\x04", count=5, pieces=2),
                               "announces 2 pieces, 4 bytes of pieces hold at most 1"),
}


@pytest.mark.parametrize("name", HOSTILE)
def test_hostile_records_are_refused_with_their_reason(name):
    data, message = HOSTILE[name]
    with pytest.raises(ValueError, match="^invalid region bytes: .*" + re.escape(message)):
        from_bytes(data)


def test_good_record_of_the_hostile_table_is_good():
    assert from_bytes(GOOD).codes == {1, 2, 3, 10}
    assert GOOD[HEADER.size:-4] == RUNS
    assert from_bytes(record2(b"\x04\x00\x00\x04", count=5, pieces=1)).codes == {0, 1, 2, 3, 4}


def test_record_beyond_memory_is_refused_with_its_size():
    # A valid record of 2^62 codes two apart: no stretch of a lattice, so
    # every code would be held: refused before anything is built.
    data = record(b"\x00" + varint(2**62 - 1), count=2**62, runs=1, shift=1)
    with pytest.raises(MemoryError, match="4611686018427387904 codes of a region read from its bytes"):
        from_bytes(data)


def v1_runs(runs, shift):
    """A record of the first version of the runs (first unit, length),
    ascending and apart."""
    body, nxt, count = bytearray(), 0, 0
    for first, length in runs:
        body += varint(first - nxt) + varint(length - 1)
        nxt, count = first + length + 1, count + length
    return record(bytes(body), count=count, runs=len(runs), shift=shift)


@pytest.mark.skipif(SANITIZED, reason="the sanitizer reserves far more address space than the limit allows")
def test_a_version_1_record_reads_where_its_region_fits():
    # 2^30 codes two apart, one run of a 50-byte record: 2^15 chunks whose
    # every other position is a code, a product of offsets each (4 MB),
    # read under an address-space limit of 1 GiB above what is in use.
    data = v1_runs([(0, 2**30)], 1)
    assert len(data) == 50
    out, _ = run_python(f"""
        import resource
        from quadrel_io import from_bytes
        with open("/proc/self/statm") as f:
            used = int(f.read().split()[0]) * resource.getpagesize()
        resource.setrlimit(resource.RLIMIT_AS, (used + (1 << 30), used + (1 << 30)))
        region = from_bytes({data!r})
        print(region.size(), region.contains(2**31 - 2), region.contains(2**31 - 1), region.contains(2**31))
    """, timeout=120)
    assert out.split() == [str(2**30), "True", "False", "False"]


@pytest.mark.skipif(SANITIZED, reason="the sanitizer reserves far more address space than the limit allows")
@pytest.mark.parametrize("version", [1, 2])
def test_a_read_that_runs_out_of_memory_names_its_sizes(version, tmp_path):
    # 100 consecutive codes at the start of each of 65,536 chunks: 4 MB of
    # containers, below the size that is checked first, read under a limit
    # that leaves 1 MiB: the build fails, and says what it needed.
    data = v1_runs([(c << 16, 100) for c in range(2**16)], 0)
    if version == 2:
        data = to_bytes(from_bytes(data))
    path = tmp_path / "record"
    path.write_bytes(data)
    out, _ = run_python(f"""
        import resource
        from quadrel_io import from_bytes
        with open({str(path)!r}, "rb") as f:
            data = f.read()
        with open("/proc/self/statm") as f:
            used = int(f.read().split()[0]) * resource.getpagesize()
        resource.setrlimit(resource.RLIMIT_AS, (used + (1 << 20), used + (1 << 20)))
        try:
            from_bytes(data)
            print("read")
        except MemoryError as e:
            print(e)
    """)
    assert re.fullmatch(r"6553600 codes of a region read from its bytes ran out of memory while being built "
                        r"\(about \S+ bytes needed, \S+ bytes left to this process\)\n", out), out


@pytest.mark.skipif(SANITIZED, reason="the sanitizer reserves far more address space than the limit allows")
@pytest.mark.parametrize("setup, call, message", [
    # A mutable buffer is copied before it is read.
    ("data = bytearray(100_000_000)", "from_bytes(data)",
     "100000000 bytes of a record copied to be read need about 1e+08 bytes"),
    # 10^7 scattered codes take about 61 MB as bytes.
    ("data = qn.region_from_codes(np.random.default_rng(1).integers(0, 2**64, 10**7, dtype=np.uint64), 32)",
     "to_bytes(data)", "10000000 codes of a region written as bytes need about 6.09e+07 bytes"),
])
def test_memory_errors_of_the_byte_form_name_their_sizes(setup, call, message):
    out, _ = run_python(f"""
        import resource
        import numpy as np
        import quadrel_numpy as qn
        from quadrel_io import from_bytes, to_bytes
        {setup}
        with open("/proc/self/statm") as f:
            used = int(f.read().split()[0]) * resource.getpagesize()
        resource.setrlimit(resource.RLIMIT_AS, (used + (30 << 20), used + (30 << 20)))
        try:
            {call}
            print("done")
        except MemoryError as e:
            print(e)
    """)
    assert message in out and "more than the" in out, out


# Version-1 records of a few shapes (their runs, made when asked), and how
# far above what their region takes the reader's figure may lie: where it
# knows the containers, close to it; where codes of one-unit runs could go
# to containers of a coarser lattice, up to what they take as sparse codes.
V1_SHAPES = {
    # 1000 codes two apart at the start of each chunk: a packed bitmap each.
    "part of each chunk, two apart": (lambda: [(c << 15, 1000) for c in range(2**15)], 1, 1.1),
    # 3000 consecutive codes and a gap, 20 times in a chunk: 20 spans each.
    "spans": (lambda: [((c << 16) + 3200 * j, 3000) for c in range(2**16) for j in range(20)], 0, 1.1),
    # Runs of 40 codes that are holes (longitude seconds 60 to 63 at level
    # 32), one in each word of a chunk: a bitmap each.
    "runs of holes": (lambda: [(HOLE_FIELDS[2] + (c << 16) + 64 * j + j * 5 % 23, 40) for c in range(2**10)
                               for j in range(1024)], 0, 1.1),
    "scattered codes": (lambda: [(1000003 * i, 1) for i in range(1_200_000)], 0, 1.1),
    # Codes whose units agree modulo 4 sixteen at a time: containers of
    # coarser lattices, several to a chunk.
    "alternating lattices": (lambda: [((c << 16) + 64 * j + 4 * i + j % 2, 1) for c in range(2**7)
                                      for j in range(1000) for i in range(16)], 0, 2.5),
}


@pytest.mark.skipif(SANITIZED, reason="the sanitizer reserves far more address space than the limit allows")
def test_the_version_1_reader_asks_for_what_it_builds(tmp_path):
    # The figure the reader refuses with, under a limit just above what is
    # in use, against the memory of the region it then builds without one.
    records = tmp_path / "records.pickle"
    records.write_bytes(pickle.dumps([v1_runs(runs(), shift) for runs, shift, _ in V1_SHAPES.values()]))
    out, _ = run_python(f"""
        import pickle, re, resource, tracemalloc
        from quadrel_io import from_bytes
        hard = resource.getrlimit(resource.RLIMIT_AS)[1]
        with open({str(records)!r}, "rb") as f:
            records = pickle.load(f)
        for data in records:
            with open("/proc/self/statm") as f:
                used = int(f.read().split()[0]) * resource.getpagesize()
            resource.setrlimit(resource.RLIMIT_AS, (used + (1 << 20), hard))
            try:
                from_bytes(data)
                asked = 0
            except MemoryError as e:
                asked = float(re.search(r"need about (\\S+) bytes", str(e)).group(1))
            resource.setrlimit(resource.RLIMIT_AS, (hard, hard))
            tracemalloc.start()
            region = from_bytes(data)
            print(asked, tracemalloc.get_traced_memory()[1])
            del region
            tracemalloc.stop()
    """, timeout=300)
    for name, line in zip(V1_SHAPES, out.splitlines()):
        asked, took = (float(v) for v in line.split())
        slack = V1_SHAPES[name][2]
        assert asked > 8 << 20, name  # past the size that is never refused
        assert 0.99 * took <= asked <= slack * took, (name, asked, took)


# --------------------------------------------------------------------------
# Fuzzing: random bytes, and mutations of valid records.

def check_outcome(data):
    """from_bytes either refuses with ValueError or returns a valid region
    whose own encoding is the input (a record of the current version holds
    the very containers it builds) or, for the first version, reads back."""
    try:
        region = from_bytes(data)
    except ValueError as e:
        assert str(e).startswith("invalid region bytes: ")
        return None
    assert_valid(region)
    if data[4] == 2:
        assert to_bytes(region) == bytes(data)
    else:
        assert from_bytes(to_bytes(region)).codes == region.codes
    return region


SAMPLE_NAMES = ["empty", "zero", "one code", "both ends", "low bits set", "run to the end", "dense level 15",
                "dense level 21", "random"]
SAMPLES = [to_bytes(REGIONS[name]()) for name in SAMPLE_NAMES]
SAMPLES += [v1_record(REGIONS[name]().codes, 7) for name in SAMPLE_NAMES[:-2]]
SAMPLES = [s for s in SAMPLES if len(s) < 5000]


@st.composite
def mutated(draw):
    data = bytearray(draw(st.sampled_from(SAMPLES)))
    for _ in range(draw(st.integers(1, 4))):
        kind = draw(st.sampled_from(["flip", "set", "insert", "delete", "truncate", "field"]))
        at = draw(st.integers(0, max(0, len(data) - 1)))
        if kind == "flip" and data:
            data[at] ^= 1 << draw(st.integers(0, 7))
        elif kind == "set" and data:
            data[at] = draw(st.integers(0, 255))
        elif kind == "insert":
            data[at:at] = draw(st.binary(min_size=1, max_size=4))
        elif kind == "delete" and data:
            del data[at:at + draw(st.integers(1, 4))]
        elif kind == "truncate":
            del data[at:]
        elif kind == "field" and len(data) >= HEADER.size:
            # A lying header field: count, runs or body size.
            offset = draw(st.sampled_from([16, 24, 32]))
            value = draw(st.one_of(st.integers(0, 20), st.integers(0, U64_MAX)))
            data[offset:offset + 8] = struct.pack("<Q", value)
    return bytes(data), draw(st.booleans())


@settings(max_examples=1500, deadline=None, suppress_health_check=[HealthCheck.too_slow])
@given(mutated())
def test_mutated_records_give_a_valid_region_or_value_error(case):
    data, recompute = case
    check_outcome(fix_crc(data) if recompute else data)


@settings(max_examples=500, deadline=None)
@given(st.binary(max_size=120))
def test_random_bytes_give_a_valid_region_or_value_error(data):
    check_outcome(data)
    for version in (b"\x01", b"\x02"):
        check_outcome(b"QRGN" + version + data)
        check_outcome(fix_crc(b"QRGN" + version + data))


@settings(max_examples=500, deadline=None)
@given(st.integers(0, 63), st.integers(0, 8), st.integers(0, 8), st.binary(max_size=40))
def test_random_runs_behind_a_plausible_header(shift, count, runs, body):
    check_outcome(record(body, count=count, runs=runs, shift=shift))


def with_its_count(body):
    """A one-piece record of `body` whose count is what the reader finds the
    piece to hold (so that the checks behind the totals are reached)."""
    data = record2(body, count=U64_MAX, pieces=1)
    try:
        from_bytes(data)
    except ValueError as e:
        held = re.search(r"the pieces hold (\d+) codes, the count says", str(e))
        if held:
            return record2(body, count=int(held.group(1)), pieces=1)
    return data


@settings(max_examples=500, deadline=None)
@given(st.sampled_from([0, 1, 24, 25, 28, 31]), st.data())
def test_spans_near_the_end_of_their_chunk(k, data):
    # Spans that end at or near the chunk's last position, followed by gaps
    # and lengths near the sizes where the reader's arithmetic could wrap.
    positions = min(16, 64 - 2 * k)
    limit = 1 << positions
    first = data.draw(st.integers(max(0, limit - 12), limit - 1), label="first position")
    edges = st.sampled_from([0, 1, 2, limit - 1, limit, 2**32 - limit - 1, 2**32 - 1, 2**64 - 1])
    values = st.one_of(st.integers(0, 12), edges)
    spans = data.draw(st.integers(2, 4), label="spans")
    lengths = [data.draw(st.integers(0, limit - 1 - first) | values, label="length") for _ in range(spans)]
    gaps = [data.draw(values, label="gap") for _ in range(spans - 1)]
    body = b"\x03" + varint(first << (2 * k)) + bytes([k]) + varint(spans - 1) + varint(lengths[0])
    for gap, length in zip(gaps, lengths[1:]):
        body += varint(gap) + varint(length)
    check_outcome(with_its_count(body))


# --------------------------------------------------------------------------
# Resources: the buffer is released on every path, and a long read stops
# for signals.

def test_buffer_is_released_after_success_and_refusal():
    for data in (bytearray(GOOD), bytearray(GOOD[:-1])):
        try:
            from_bytes(data)
        except ValueError:
            pass
        data.extend(b"x")  # a bytearray with a live export cannot be resized
        del data[-1]


class Stop(Exception):
    pass


@pytest.mark.skipif(not hasattr(signal, "setitimer"), reason="needs interval timers")
def test_long_read_is_interruptible():
    # One run of 50 million codes two apart (an odd shift, which no run of
    # the code set can keep, so every code is stored): a few bytes that
    # build a 400 MB set over a few hundred milliseconds. Timed once whole,
    # then with a timer that fires a tenth of the way through.
    count = 50_000_000
    data = record(b"\x00" + varint(count - 1), count=count, runs=1, shift=1)

    def stop(signum, frame):
        raise Stop

    start = time.perf_counter()
    region = from_bytes(data)
    whole = time.perf_counter() - start
    assert region.size() == count and region.contains(2 * (count - 1)) and not region.contains(1)
    del region

    previous = signal.signal(signal.SIGALRM, stop)
    try:
        signal.setitimer(signal.ITIMER_REAL, whole / 10)
        start = time.perf_counter()
        with pytest.raises(Stop):
            from_bytes(data)
        # Stopped inside the read, not after it.
        assert time.perf_counter() - start < whole / 2
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, previous)


@pytest.mark.skipif(not hasattr(signal, "setitimer"), reason="needs interval timers")
def test_a_buffer_rewritten_while_it_is_read_does_not_steer_the_reader():
    # Two million one-code runs, the odd units: a long read of a mutable
    # buffer. A timer handler, which runs whenever the reader polls,
    # rewrites every run's length to 128 units in place; had the build
    # read what the check had not, it would build 128 times the memory the
    # check allowed. The reader reads a private copy: the region read is
    # the one the bytes held when the call began.
    runs = 2_000_000
    body = varint(1) + varint(0) + b"\x00\x00" * (runs - 1)
    data = bytearray(record(body, count=runs, runs=runs, level=32))
    expected = from_bytes(bytes(data))
    fired = []

    def rewrite(signum, frame):
        fired.append(1)
        data[41:40 + len(body):2] = b"\x7f" * runs

    previous = signal.signal(signal.SIGALRM, rewrite)
    try:
        signal.setitimer(signal.ITIMER_REAL, 0.001, 0.001)
        region = from_bytes(data)
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, previous)
    assert fired, "the handler never ran during the read"
    assert region.size() == expected.size() == runs
    assert to_bytes(region) == to_bytes(expected)


def test_a_record_of_billions_of_codes_writes_and_copies_at_the_cost_of_its_runs():
    # 50 bytes: one run of 85 * 2^26 codes (a level-32 stretch of whole
    # seconds). Writing it again, a pickle round trip and a deep copy work
    # run by run: they finish in a child within a budget that a pass over
    # every code (tens of seconds) could not meet.
    count = 85 * 2**26
    data = record(varint(0) + varint(count - 1), count=count, runs=1, level=32)
    assert len(data) == 50
    out, _ = run_python(f"""
        import copy, pickle
        from quadrel_io import from_bytes, to_bytes
        region = from_bytes(bytes.fromhex("{data.hex()}"))
        again = pickle.loads(pickle.dumps(region))
        twin = copy.deepcopy(region)
        print(region.size(), again.size() == twin.size() == region.size(), len(to_bytes(region)),
              to_bytes(again) == to_bytes(twin) == to_bytes(region))
    """, timeout=20)
    size, same, length, equal = out.split()
    assert int(size) == count and same == equal == "True" and int(length) < 200


def _built_five_ways(codes, level):
    """The same codes as a region built from them at once, from two halves
    by union, code by code, and by removing and adding back a third."""
    codes = sorted(set(codes))
    half = len(codes) // 2
    third = set(codes[::3])
    one_by_one = QuadrelRegion.from_codes(sorted(set(codes) - third), level)
    for code in sorted(third, reverse=True):
        one_by_one.add_code(code)
    whole = QuadrelRegion.from_codes(codes, level)
    extra = QuadrelRegion.from_codes(sorted(third), level)
    return [whole,
            QuadrelRegion.from_codes(codes[:half], level).union(QuadrelRegion.from_codes(codes[half:], level)),
            one_by_one,
            whole.difference(extra).union(extra),
            whole.symmetric_difference(extra).symmetric_difference(extra)]


@pytest.mark.parametrize("rect, level", [
    ((116.0, 39.0, 116.00005, 39.00005), 32),
    ((116.0, 39.0, 116.05, 40.05), 21),
    ((0.0, 0.0, 0.02, 0.02), 24),
    ((-0.003, -0.003, 0.003, 0.003), 26),
])
def test_equal_regions_give_equal_bytes_however_they_were_built(rect, level):
    # Insertions and set algebra leave the containers their history gave
    # them; the byte form is that of the codes alone.
    square = QuadrelRegion.from_rectangle(*rect, level)
    regions = [square] + _built_five_ways(square.codes, level)
    records = [to_bytes(r) for r in regions]
    assert all(r.codes == square.codes for r in regions)
    assert all(data == records[0] for data in records), [len(data) for data in records]
    assert len(records[0]) < 3000


@examples(30)
@given(st.lists(st.integers(0, 2**64 - 1), max_size=50), st.sampled_from([1, 2, 4]),
       st.integers(0, 2**64 - 1), st.integers(1, 20000))
def test_records_of_any_history_read_back_to_themselves(scattered, step, start, count):
    # Whatever containers a region's history left, its record reads back
    # into a region with the same codes whose record is the same bytes.
    codes = scattered + [(start + i * step) % 2**64 for i in range(count)]
    for region in _built_five_ways(codes, 32):
        data = to_bytes(region)
        back = from_bytes(data)
        assert back.size() == region.size()
        assert to_bytes(back) == data
        assert sorted(back.codes) == sorted(set(codes))


def test_a_ten_degree_square_at_level_21_writes_and_reads_at_the_cost_of_its_pieces():
    # 1.3 billion codes, whose stretches break at every never-encoded
    # minute and second value: the record stays a few hundred kilobytes,
    # and writing, reading and a pickle round trip finish in a child
    # within a budget that a pass over every code could not meet.
    out, _ = run_python("""
        import pickle
        from quadrel import QuadrelRegion
        from quadrel_io import from_bytes, to_bytes
        region = QuadrelRegion.from_rectangle(0.0, 0.0, 10.0, 10.0, 21)
        data = to_bytes(region)
        back = from_bytes(data)
        again = pickle.loads(pickle.dumps(region))
        print(region.size(), len(data), to_bytes(back) == data == to_bytes(again))
    """, timeout=60 if SANITIZED else 15)
    size, length, same = out.split()
    assert int(size) == 1_296_072_001 and int(length) < 1_000_000 and same == "True"


@pytest.mark.skipif(SANITIZED, reason="the sanitizer reserves far more address space than the limit allows")
def test_round_trips_keep_runs_beside_holes_and_at_any_residue():
    # A level-32 run of 12 x 8 seconds with one never-encoded code (second
    # 60) beside it, and every fourth code from 1 (a residue no shift can
    # express): small in memory, small as bytes, and small again when read
    # back under an address-space limit far below their codes one by one.
    out, _ = run_python("""
        import pickle, resource
        import numpy as np
        import quadrel_numpy as qn
        from quadrel import QuadrelRegion
        from quadrel_io import from_bytes, to_bytes
        block = QuadrelRegion.from_rectangle(48 / 3600, 0.0, 60 / 3600 - 1e-9, 8 / 3600 - 1e-9, 32)
        x, y = (int(v) for v in qn.un_magic_bits(np.uint64(qn.get_code(59.5 / 3600, 0.0, 32))))
        hole = int(qn.split_by_bits(np.uint32((x & ~0x1FFFF) | (60 << 11)))) | int(qn.split_by_bits(np.uint32(y))) << 1
        with_hole = block.union(QuadrelRegion.from_codes([hole], 32))
        strided = qn.region_from_codes(np.arange(1, 4 * 10**7, 4, dtype=np.uint64), 32)
        records = [pickle.dumps(with_hole), to_bytes(with_hole), pickle.dumps(strided), to_bytes(strided)]
        with open("/proc/self/statm") as f:
            used = int(f.read().split()[0]) * resource.getpagesize()
        limit = used + (256 << 20)
        resource.setrlimit(resource.RLIMIT_AS, (limit, limit))
        a, b = pickle.loads(records[0]), pickle.loads(records[2])
        print(with_hole.size() - block.size(), a.size() == with_hole.size(), a.contains(hole),
              b.size() == 10**7, b.contains(4 * 10**7 - 3), max(map(len, records)))
    """, timeout=120)
    *answers, longest = out.split()
    assert answers == ["1", "True", "True", "True", "True"]
    assert int(longest) < 1000


@pytest.mark.skipif(SANITIZED, reason="the sanitizer reserves far more address space than the limit allows")
def test_a_read_rectangle_keeps_its_runs():
    # A 4 x 4 degree rectangle at level 21 holds 207 million codes (1.7 GB
    # one by one). Its record reads back under an address-space limit far
    # below that: the stretches of the record become runs of the set again.
    out, _ = run_python("""
        import resource
        from quadrel import QuadrelRegion
        from quadrel_io import from_bytes, to_bytes
        region = QuadrelRegion.from_rectangle(110.0, 30.0, 114.0, 34.0, 21)
        data, size = to_bytes(region), region.size()
        del region
        with open("/proc/self/statm") as f:
            used = int(f.read().split()[0]) * resource.getpagesize()
        limit = used + (512 << 20)
        resource.setrlimit(resource.RLIMIT_AS, (limit, limit))
        back = from_bytes(data)
        print(size > 200_000_000, back.size() == size, back.contains_point(112.5, 32.5), to_bytes(back) == data)
    """, timeout=120)
    assert out.split() == ["True", "True", "True", "True"]


@pytest.mark.parametrize("name", ["half a square", "a cluster"])
def test_chunks_filled_in_part_are_packed_pieces(name):
    data = to_bytes(REGIONS[name]())
    kinds = []
    decode(data, kinds)
    assert 6 in kinds


def test_a_packed_piece_reads_as_its_words():
    # Words 0 and 2 of a level-32 chunk held: codes 0, 1 and 130, written
    # back as the one packed piece they came in.
    mask = (1 | 1 << 2).to_bytes(128, "little")
    words = (0b11).to_bytes(8, "little") + (1 << 2).to_bytes(8, "little")
    data = record2(b"\x06\x00\x00" + mask + words, count=3, pieces=1, level=32)
    region = from_bytes(data)
    assert sorted(region.codes) == [0, 1, 130] and region.level == 32
    assert to_bytes(region) == data


def test_a_product_piece_reads_as_its_cells():
    # Longitude offsets 0 and 1, latitude offset 0 at level 32 (k = 0): the
    # codes 0 and 1, kept as the one product piece they came in.
    data = record2(b"\x05\x00\x00" + b"\x03" + bytes(31) + b"\x01" + bytes(31), count=2, pieces=1, level=32)
    region = from_bytes(data)
    assert sorted(region.codes) == [0, 1] and region.level == 32
    assert to_bytes(region) == data
