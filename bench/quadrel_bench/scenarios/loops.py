"""Timed loops: one shape per arity, the same for every library, so that
rows of one operation differ only in the call. Each takes its inputs already
in the order the library wants."""


def loop_3(f, pairs, p):
    for a, b in pairs:
        f(a, b, p)


def loop_2(f, pairs):
    for a, b in pairs:
        f(a, b)


def loop_nested_2(f, g, pairs):
    for a, b in pairs:
        f(g(a, b))


def loop_1p(f, xs, p):
    for x in xs:
        f(x, p)


def loop_1(f, xs):
    for x in xs:
        f(x)


def bare_loop_2(pairs):
    for a, b in pairs:
        pass


def bare_loop_1(xs):
    for x in xs:
        pass
