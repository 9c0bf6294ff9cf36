"""What a run measures, as data: operations, their rows and the targets
attached to rows. results.json holds exactly this, so the report can be
drawn again from it.

An operation (`Op`) is one job done by several implementations, each a
`Row` with a role:

    quadrel       quadrel doing the job; the first such row is the
                  operation's reference ("x quadrel" divides by it)
    peer          another library doing the same job (`peer` names its record)
    call floor    a built-in call of the same arity in the same loop: what any
                  call costs
    C++ floor     quadrel's own pure components doing the same work with no
                  interpreter around them (bench/floor)
    Python floor  plain Python doing the least the job needs: the bare loop,
                  or building the same Python objects from prepared inputs

A `Target` sits on the row it judges: the row's figure over a reference
figure must be at most `limit`. The reference is the smallest figure among
the rows of the same operation with the role `against` (only the named
`peers`, when given), or the row whose id is `row`, in any operation. A
target whose reference rows are missing is an error of the run, never
silently dropped.
"""

import math
from dataclasses import asdict, dataclass, field
from enum import StrEnum

from . import timing


class Role(StrEnum):
    QUADREL = "quadrel"
    PEER = "peer"
    CALL_FLOOR = "call floor"
    CPP_FLOOR = "C++ floor"
    PYTHON_FLOOR = "Python floor"


@dataclass(frozen=True)
class Target:
    limit: float
    against: Role | None = None
    peers: tuple[str, ...] = ()
    row: str | None = None

    def describe(self):
        if self.row is not None:
            return f"at most {self.limit:g}x row {self.row}"
        if self.against is Role.PEER:
            who = " or ".join(self.peers) if self.peers else "every peer"
            return f"faster than {who}" if self.limit == 1 else f"at most {self.limit:g}x {who}"
        return f"at most {self.limit:g}x the {self.against}"

    @classmethod
    def of(cls, d):
        return cls(d["limit"], Role(d["against"]) if d["against"] else None, tuple(d["peers"]), d["row"])


def faster_than(*peers):
    """Faster than the fastest of these peers (of every peer when none named)."""
    return Target(1.0, Role.PEER, peers)


def within(limit, against, *peers):
    return Target(limit, against, peers)


@dataclass
class Row:
    role: Role
    impl: str             # what was run, e.g. "get_code(lng, lat, 21)"
    value: float          # per item: seconds, or bytes when the op's unit is "B"
    peer: str | None = None
    variant: bool = False  # a second way of the same library: a lighter bar
    id: str | None = None  # for targets of other operations to name this row
    note: str = ""
    targets: tuple[Target, ...] = ()

    def label(self):
        """The row as the table shows it: library and call."""
        if self.role is Role.QUADREL:
            return f"quadrel {self.impl}"
        return f"{self.peer} {self.impl}" if self.peer else self.impl

    @classmethod
    def of(cls, d):
        return cls(**{**d, "role": Role(d["role"]), "targets": tuple(Target.of(t) for t in d["targets"])})


@dataclass
class Op:
    section: str          # a table section and a chart panel
    name: str
    item: str             # what a figure is per: "call", "code", ...
    unit: str = "s"
    readme: bool = False  # listed in the README's table
    rows: list[Row] = field(default_factory=list)

    def __post_init__(self):
        self._pending = []  # (row, timing.Job) timed when the `with` block ends

    def add(self, role, impl, value, **kw):
        row = Row(role, impl, value, **kw)
        self.rows.append(row)
        return row

    def time(self, role, impl, fn, items, min_repeat=3, inspect=None, **kw):
        """Adds a row whose figure is fn's time per item (see timing.Job),
        measured with the operation's other timed rows, in turns, when the
        `with` block of the operation ends."""
        row = self.add(role, impl, math.nan, **kw)
        self._pending.append((row, timing.Job(fn, items, min_repeat, inspect)))
        return row

    def __enter__(self):
        return self

    def __exit__(self, kind, *_):
        pending, self._pending = self._pending, []
        if kind is None and pending:
            for (row, _), value in zip(pending, timing.interleaved([job for _, job in pending])):
                row.value = value
        return False

    def unmeasured(self):
        return bool(self._pending)

    def reference(self):
        return next((r for r in self.rows if r.role is Role.QUADREL), None)

    @classmethod
    def of(cls, d):
        return cls(**{**d, "rows": [Row.of(r) for r in d["rows"]]})


def ops_to_json(ops):
    return [asdict(op) for op in ops]


def ops_of_json(data):
    return [Op.of(d) for d in data]
