"""The state of one run that scenarios share: its operations and the C++
floor's figures."""

from .log import note
from .results import Op, Role


class Run:
    def __init__(self, floor):
        self.floor = floor
        self.ops: list[Op] = []

    def op(self, section, name, item, unit="s", readme=False):
        op = Op(section, name, item, unit, readme)
        self.ops.append(op)
        return op

    def cpp_floor(self, op, name, codes=None):
        """Adds the floor benchmark `name` to `op` as its C++ floor row.
        `codes`: the size the Python side used, which the floor's own count
        must equal for the figures to be like for like."""
        figure = self.floor.get(name)
        if figure is None:
            note(f"no C++ floor figure {name} for {op.name!r}")
            return None
        if codes is not None and figure["codes"] is not None and int(figure["codes"]) != codes:
            note(f"the floor's {name} used {int(figure['codes']):,} codes, the Python side {codes:,}: "
                 "left out as not like for like")
            return None
        return op.add(Role.CPP_FLOOR, name.removeprefix("BM_"), figure["per_item"])

    def check_measured(self):
        """Every timed row has its figure: its operation was used as
        `with run.op(...) as op:`, which times the rows when it ends."""
        for op in self.ops:
            if op.unmeasured():
                raise RuntimeError(f"the timed rows of {op.name!r} were never measured: "
                                   "open the operation with `with run.op(...) as op:`")
