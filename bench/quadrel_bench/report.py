"""The report of a run: the table, the targets and their verdicts, the
chart, results.json, the full tables in docs/benchmarks.md and the short
summary of the README's performance section. Everything here
works from the saved form of a run (a dict, as results.json holds it), so
that `--report-only` draws the same report again without measuring."""

import json
import math
import os
import re
import textwrap
from dataclasses import asdict, dataclass

from .results import Role, ops_of_json, ops_to_json
from .timing import fmt

BENCH = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
README = os.path.join(os.path.dirname(BENCH), "README.md")
TABLES = os.path.join(os.path.dirname(BENCH), "docs", "benchmarks.md")
README_BEGIN = "<!-- performance: written by make bench from bench/results.json -->"
README_END = "<!-- end of performance -->"


# ---------------------------------------------------------------- targets

@dataclass
class Verdict:
    op: str
    row: str           # the judged row
    target: str
    held: bool | None  # None: the target could not be checked (see error)
    ratio: float | None = None
    reference: str = ""
    error: str = ""

    def status(self):
        return "ERROR" if self.held is None else "held" if self.held else "MISSED"

    def measured(self):
        return f"{self.ratio:.3g}x {self.reference}" if self.ratio is not None else self.error


def check(ops):
    """One verdict per target of every row."""
    by_id, verdicts = {}, []
    for op in ops:
        for r in op.rows:
            if r.id is not None:
                if r.id in by_id:
                    raise ValueError(f"two rows carry the id {r.id!r}")
                by_id[r.id] = r
    for op in ops:
        for r in op.rows:
            for t in r.targets:
                if t.row is not None:
                    refs = [by_id[t.row]] if t.row in by_id else []
                else:
                    refs = [x for x in op.rows if x is not r and x.role is t.against
                            and (not t.peers or x.peer in t.peers)]
                v = Verdict(op.name, r.label(), t.describe(), None)
                if not refs:
                    wanted = " ".join([t.row or t.against, *t.peers])
                    v.error = f"no row to compare with ({wanted})"
                else:
                    ref = min(refs, key=lambda x: x.value)
                    v.ratio, v.reference = r.value / ref.value, ref.label()
                    v.held = v.ratio <= t.limit
                verdicts.append(v)
    return verdicts


# ---------------------------------------------------------------- table

def ratio(x):
    return f"{x:.2f}" if x >= 0.1 else f"{x:.2g}"


def figure(value, unit):
    return f"{value:.3g} B" if unit == "B" else fmt(value)


def print_table(ops):
    print("\nPer item. 'x quadrel' is the row's figure over quadrel's (the operation's first quadrel row):\n"
          "above 1, quadrel is faster (or smaller). Roles: peer, call floor (a built-in call of the same arity),\n"
          "C++ floor (the same work in C++, no interpreter), Python floor (the bare loop, or Python building the\n"
          "same objects).")
    w_op = max(len(op.name) for op in ops)
    w_role = max(len(role) for role in Role)
    w_impl = max(len(r.label()) for op in ops for r in op.rows)
    head = f"{'operation':{w_op}} {'role':{w_role}} {'implementation':{w_impl}} {'per item':>10} {'x quadrel':>9}"
    section = None
    for op in ops:
        if op.section != section:
            section = op.section
            print(f"\n{section}\n{head}\n{'-' * len(head)}")
        ref = op.reference()
        for i, r in enumerate(op.rows):
            rel = ratio(r.value / ref.value) if ref else ""
            extra = f"  ({r.note})" if r.note else ""
            print(f"{op.name if i == 0 else '':{w_op}} {r.role:{w_role}} {r.label():{w_impl}} "
                  f"{figure(r.value, op.unit):>10} {rel:>9}{extra}")


def print_verdicts(verdicts):
    print("\nTargets (the judged row's figure over the reference's, measured in the same run)")
    for v in verdicts:
        print(f"  [{v.status()}] {v.op} -- {v.row}: {v.target}: {v.measured()}")


# ---------------------------------------------------------------- chart

ROLE_COLOURS = {Role.QUADREL: "#d62728", Role.CALL_FLOOR: "#7f7f7f", Role.PYTHON_FLOOR: "#c7c7c7",
                Role.CPP_FLOOR: "#000000"}


def _colour(row, peer_colours):
    """The role's colour (the peer's for peers), lightened for a variant."""
    base = peer_colours.get(row.peer, "#999999") if row.role is Role.PEER else ROLE_COLOURS[row.role]
    if not row.variant:
        return base
    rgb = [int(base[i:i + 2], 16) for i in (1, 3, 5)]
    return "#" + "".join(f"{(c + 255) // 2:02x}" for c in rgb)


def chart(ops, path, title):
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    from .peers import PEERS
    peer_colours = {name: p.colour for name, p in PEERS.items()}
    panels = {}
    for op in ops:
        panels.setdefault(op.section, []).append(op)
    wide = [s for s, group in panels.items() if sum(len(op.rows) for op in group) > 14]
    narrow = [s for s in panels if s not in wide]
    height = len(wide) + (len(narrow) + 3) // 4
    fig = plt.figure(figsize=(24, 5.4 * height))
    grid = fig.add_gridspec(height, 4)
    axes = [(fig.add_subplot(grid[i, :]), s, True) for i, s in enumerate(wide)]
    axes += [(fig.add_subplot(grid[len(wide) + i // 4, i % 4]), s, False) for i, s in enumerate(narrow)]
    for ax, section, is_wide in axes:
        _panel(ax, panels[section], is_wide, peer_colours)
        ax.set_title(section, fontsize=12, loc="left")
    fig.suptitle(title, fontsize=14)
    fig.tight_layout(rect=(0, 0, 1, 0.975))
    fig.savefig(path, dpi=80)
    plt.close(fig)


def _panel(ax, ops, is_wide, peer_colours):
    in_bytes = ops[0].unit == "B"
    scale = 1.0 if in_bytes else 1e9
    seen, values = set(), []
    for x, op in enumerate(ops):
        width = 0.84 / len(op.rows)
        for i, r in enumerate(op.rows):
            v = r.value * scale
            values.append(v)
            xi = x - 0.42 + width * (i + 0.5)
            legend = (r.peer if r.role is Role.PEER else str(r.role)) + (" (other call)" if r.variant else "")
            ax.bar(xi, v, width, color=_colour(r, peer_colours), edgecolor="white", linewidth=0.5,
                   label=None if legend in seen else legend)
            seen.add(legend)
            ax.text(xi, v * 1.08, f"{v:.3g}" if v < 1000 else f"{v / 1000:.3g}k", ha="center", va="bottom",
                    rotation=90, fontsize=8)
    ax.set_yscale("log")
    ax.set_ylim(10 ** math.floor(math.log10(min(values)) - 0.3), 10 ** (math.log10(max(values)) + 0.9))
    ax.set_xticks(range(len(ops)))
    ax.set_xticklabels([textwrap.fill(op.name, 40 if is_wide else 16) for op in ops], fontsize=9)
    ax.set_xlim(-0.55, len(ops) - 0.45)
    ax.set_ylabel("bytes per code (log)" if in_bytes else "ns per item (log)")
    ax.grid(axis="y", which="major", alpha=0.4)
    if is_wide:
        ax.legend(loc="upper left", bbox_to_anchor=(1.0, 1.0), fontsize=9, frameon=False)
    else:
        ax.legend(loc="upper left", fontsize=7, ncol=2, frameon=False)


# ---------------------------------------------------------------- README

def _code(text):
    """Inline code in a Markdown table cell, where a bare | would end the cell."""
    return "`" + text.replace("|", "\\|") + "`"


def _cell(text):
    return text.replace("|", "\\|")


def _made(saved):
    return (f"Made with `make bench` on {saved['date']} on a shared machine ({saved['machine']}), Python "
            f"{saved['python']}, in {saved['run_seconds']:.0f} s")


def readme_summary(saved, verdicts):
    """The README's short performance text: the run, the count of targets
    held, the ones missed, and where the tables are."""
    held = sum(v.held is True for v in verdicts)
    missed = [v for v in verdicts if v.held is False]
    lines = textwrap.wrap(
        f"{_made(saved)}: {held} of the {len(verdicts)} targets held, each a ratio of two figures of the "
        "same run. The tables of every figure, every target and every place where a peer is faster are in "
        "[docs/benchmarks.md](docs/benchmarks.md) (`bench/README.md` says how they are measured).", 78)
    if missed:
        lines += ["", "Missed:", ""]
        lines += [f"- {v.op}: {_code(v.row)} {v.target}, measured {_cell(v.measured())}" for v in missed]
    return "\n".join(lines)


def tables_page(saved, ops, verdicts):
    """docs/benchmarks.md: the full tables of a run."""
    return ("# Benchmark results\n\n<!-- written by make bench from bench/results.json -->\n\n"
            + readme_section(saved, ops, verdicts) + "\n")


def readme_section(saved, ops, verdicts):
    """The full performance tables, generated from the results."""
    lines = textwrap.wrap(
        f"{_made(saved)}: figures from one run, side by side "
        "(`bench/results.json` has them all, `bench/README.md` says how they are measured). "
        "Per item, best of several repeats:", 78)
    lines += ["", "| Operation | quadrel | Fastest peer | Peer / quadrel |", "|---|---|---|---|"]
    for op in ops:
        ref = op.reference()
        peers = [r for r in op.rows if r.role is Role.PEER]
        if op.readme and ref and peers:
            best = min(peers, key=lambda r: r.value)
            lines.append(f"| {op.name} | {figure(ref.value, op.unit)} {_code(ref.impl)} | {best.peer} "
                         f"{_code(best.impl)} {figure(best.value, op.unit)}{_note(best)} | "
                         f"{ratio(best.value / ref.value)}x |")
    lines += ["", "Targets, each the judged row's figure over a reference figure of the same run:", "",
              "| Operation | Row | Target | Measured | |", "|---|---|---|---|---|"]
    for v in verdicts:
        lines.append(f"| {v.op} | {_code(v.row)} | {v.target} | {_cell(v.measured())} | {v.status()} |")
    beaten = [(op, r) for op in ops if (ref := op.reference())
              for r in op.rows if r.role is Role.PEER and r.value < ref.value]
    if beaten:
        lines += ["", "Where a peer is faster (or smaller) than quadrel:", ""]
        for op, r in beaten:
            lines.append(f"- {op.name}: {r.peer} {_code(r.impl)} {figure(r.value, op.unit)} against "
                         f"{figure(op.reference().value, op.unit)}{_note(r)}")
    return "\n".join(lines)


def _note(row):
    return f" ({row.note})" if row.note else ""


def update_readme(saved, ops, verdicts, path=README, tables=TABLES):
    with open(path) as f:
        text = f.read()
    pattern = re.compile(re.escape(README_BEGIN) + ".*?" + re.escape(README_END), re.S)
    if not pattern.search(text):
        raise ValueError(f"{path} has no performance markers ({README_BEGIN} ... {README_END})")
    body = readme_summary(saved, verdicts)
    text = pattern.sub(lambda _: f"{README_BEGIN}\n{body}\n{README_END}", text)
    with open(path, "w") as f:
        f.write(text)
    with open(tables, "w") as f:
        f.write(tables_page(saved, ops, verdicts))
    print(f"rewrote the performance section of {os.path.relpath(path)} and {os.path.relpath(tables)}")


# ---------------------------------------------------------------- all of it

def saved_form(meta, ops, floor_context, notes):
    return {**meta, "notes": notes, "cpp_floor_context": floor_context, "ops": ops_to_json(ops)}


def load(folder):
    with open(os.path.join(folder, "results.json")) as f:
        return json.load(f)


def report(saved, folder, readme):
    """Prints the table and the verdicts, writes results.json and
    results.png into `folder` and, when `readme`, the README section.
    Returns False when a target could not be checked."""
    ops = ops_of_json(saved["ops"])
    verdicts = check(ops)
    print_table(ops)
    print_verdicts(verdicts)
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, "results.json"), "w") as f:
        json.dump({**saved, "targets": [asdict(v) for v in verdicts]}, f, indent=1)
    title = (f"quadrel and its peers, time (or bytes) per item, log scale -- {saved['machine']}, "
             f"Python {saved['python']}, {saved['date']}")
    chart(ops, os.path.join(folder, "results.png"), title)
    print(f"\nwrote {os.path.relpath(os.path.join(folder, 'results.json'))} and results.png")
    if readme:
        update_readme(saved, ops, verdicts)
    unchecked = sum(v.held is None for v in verdicts)
    if unchecked:
        print(f"{unchecked} target(s) could not be checked (ERROR above): their reference rows are missing")
    return not unchecked
