"""Per-call cost of the codec functions against built-ins of the same arity."""

import math

import quadrel
from common import conditions, per_call, table


def run():
    g = {"q": quadrel, "math": math, "x": 76.233, "y": 27.688, "z": 0.5, "level": 21,
         "code": 339638376531246140, "axis": 639358566}
    fma = per_call("math.fma(x, y, z)", globals=g)
    copysign = per_call("math.copysign(x, y)", globals=g)
    absolute = per_call("abs(z)", globals=g)
    rows = [
        ("get_code(lng, lat, 21)", per_call("q.get_code(x, y, level)", globals=g), "math.fma", fma, 1.3),
        ("dec2code(dec, 21)", per_call("q.dec2code(x, level)", globals=g), "math.copysign", copysign, 1.5),
        ("to_string(code, 32)", per_call("q.to_string(code, 32)", globals=g), "math.copysign", copysign, 1.5),
        ("code2dec(x)", per_call("q.code2dec(axis)", globals=g), "abs", absolute, 1.5),
        ("decode_by_mortix(code)", per_call("q.decode_by_mortix(code)", globals=g), "abs", absolute, 1.5),
    ]
    table("Codec, per call (reference: a built-in of the same arity)", rows)


if __name__ == "__main__":
    print(conditions())
    run()
