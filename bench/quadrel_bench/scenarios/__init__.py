"""The scenarios, registered here and nowhere else: each is a function
taking the run (quadrel_bench.context.Run) that adds operations and rows to
it. They run in this order; `--only NAME` selects by name or prefix (e.g.
`codec` or `code_sets.dense`)."""

from . import arrays, code_sets, codec, exchange, exports, geo, memory, runs, walk

SCENARIOS = (
    codec.encode,
    codec.decode,
    codec.text,
    codec.axis,
    walk.walk,
    code_sets.random_sets,
    code_sets.old_store,
    code_sets.dense,
    code_sets.half_dense,
    exports.exports,
    memory.memory,
    arrays.codec,
    arrays.regions,
    arrays.threads,
    arrays.cells,
    arrays.into_outputs,
    runs.rectangles,
    exchange.exchange,
    exchange.geojson,
    geo.covers,
    geo.zones,
)


def name(scenario):
    return f"{scenario.__module__.rsplit('.', 1)[-1]}.{scenario.__name__}"
