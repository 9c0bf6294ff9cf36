"""Tests of the byte form of regions (quadrel_io.to_bytes / from_bytes).

A plain-Python writer of the format, built from its written description,
is the oracle for the extension's writer; the reader is driven with
hand-made hostile records (one per check, with the message it must give)
and fuzzed with random and mutated valid records, which must only ever give
a valid region or ValueError.
"""

import signal
import struct
import time
import zlib

import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

from quadrel import QuadrelRegion
from quadrel_io import from_bytes, to_bytes
from support import SANITIZED, run_python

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
    """A record with the given header fields around `body`; the checksum is
    computed unless given."""
    head = HEADER.pack(magic, version, shift, reserved, level, count, runs,
                       len(body) if body_size is None else body_size)
    data = head + body
    return data + struct.pack("<I", zlib.crc32(data) if crc is None else crc)


def model_bytes(codes, level):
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
}


@pytest.mark.parametrize("name", REGIONS)
def test_round_trip_and_oracle(name):
    region = REGIONS[name]()
    data = to_bytes(region)
    assert data == model_bytes(region.codes, region.level)
    back = from_bytes(data)
    assert type(back) is QuadrelRegion
    assert back.codes == region.codes and back.level == region.level
    assert to_bytes(back) == data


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
    assert data == model_bytes(codes, level)
    back = from_bytes(data)
    assert back.codes == set(codes) and back.level == level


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

GOOD = model_bytes([1, 2, 3, 10], 7)          # runs (1..3) and (10)
RUNS = b"\x01\x02" + b"\x05\x00"

HOSTILE = {
    "empty": (b"", "empty: a region takes at least 44 bytes"),
    "cut in the magic": (b"QRG", "truncated"),
    "wrong magic": (b"PK\x03\x04" + bytes(60), "wrong magic prefix"),
    "wrong magic, short": (b"GIF", "wrong magic prefix"),
    "unknown version": (record(RUNS, count=4, runs=2, version=2), "unknown version 2"),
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
                                  "2 bytes are left in the runs section after the last of 2 runs"),
    "shift not the largest": (record(b"\x02\x00", count=1, runs=1, shift=0), "shift 0 is not the largest"),
    "count beyond memory": (record(b"\x00" + varint(2**62 - 1), count=2**62, runs=1, shift=1),
                            "4611686018427387904 codes would take"),
}


@pytest.mark.parametrize("name", HOSTILE)
def test_hostile_records_are_refused_with_their_reason(name):
    data, message = HOSTILE[name]
    with pytest.raises(ValueError, match="^invalid region bytes: .*" + message.replace("(", r"\(")):
        from_bytes(data)


def test_good_record_of_the_hostile_table_is_good():
    assert from_bytes(GOOD).codes == {1, 2, 3, 10}
    assert GOOD[HEADER.size:-4] == RUNS


# --------------------------------------------------------------------------
# Fuzzing: random bytes, and mutations of valid records.

def check_outcome(data):
    """from_bytes either refuses with ValueError or returns a valid region
    whose own encoding is the input (there is one encoding per region)."""
    try:
        region = from_bytes(data)
    except ValueError as e:
        assert str(e).startswith("invalid region bytes: ")
        return None
    assert_valid(region)
    assert to_bytes(region) == bytes(data)
    return region


SAMPLES = [to_bytes(REGIONS[name]()) for name in
           ["empty", "zero", "one code", "both ends", "low bits set", "run to the end", "dense level 15", "random"]]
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
    check_outcome(b"QRGN\x01" + data)
    check_outcome(fix_crc(b"QRGN\x01" + data))


@settings(max_examples=500, deadline=None)
@given(st.integers(0, 63), st.integers(0, 8), st.integers(0, 8), st.binary(max_size=40))
def test_random_runs_behind_a_plausible_header(shift, count, runs, body):
    check_outcome(record(body, count=count, runs=runs, shift=shift))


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
