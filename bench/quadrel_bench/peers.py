"""The libraries quadrel is measured against, one record each. A record
imports its library only when a scenario asks for it; a library that is not
installed gives None and a printed note, and its rows are left out (a
target that needed them then reports an error)."""

import functools
import importlib
import importlib.metadata
from dataclasses import dataclass

from .log import note


@dataclass(frozen=True)
class Peer:
    name: str          # as rows, the table and the chart legend show it
    module: str        # what to import
    dist: str | None   # its distribution on PyPI, for the version
    colour: str        # its bars in the chart
    attr: str | None = None  # load() gives this attribute of the module instead

    def load(self):
        """The module (or its `attr`), or None when it cannot be had."""
        module = optional_import(self.module, self.dist)
        if module is None or self.attr is None:
            return module
        found = getattr(module, self.attr, None)
        if found is None:
            note(f"{self.module} has no {self.attr}; the rows of {self.name} are left out")
        return found


PEERS = {p.name: p for p in (
    Peer("python", "builtins", None, "#17becf"),
    Peer("h3", "h3", "h3", "#1f77b4"),
    Peer("python-geohash", "geohash", "python-geohash", "#2ca02c"),
    Peer("pygeohash", "pygeohash", "pygeohash", "#98df8a"),
    Peer("pymorton", "pymorton", "pymorton", "#9467bd"),
    Peer("s2sphere", "s2sphere", "s2sphere", "#c5b0d5"),
    Peer("SortedSet", "sortedcontainers", "sortedcontainers", "#8c564b", attr="SortedSet"),
    Peer("numpy", "numpy", "numpy", "#e377c2"),
    Peer("BitMap64", "pyroaring", "pyroaring", "#bcbd22", attr="BitMap64"),
    Peer("geopandas", "geopandas", "geopandas", "#ff7f0e"),
    Peer("shapely", "shapely", "shapely", "#d62728"),
    # quadrel's own earlier build (old_store.py), run in a process of its
    # own: never loaded here.
    Peer("flat store", "quadrel", None, "#7f7f7f"),
)}


def peer(name):
    return PEERS[name]


_loaded = set()  # distributions imported in this run, for their versions


@functools.cache
def optional_import(module, dist=None):
    """The module, or None with a note when it is not installed."""
    try:
        found = importlib.import_module(module)
    except ImportError as e:
        note(f"{dist or module} is not installed ({e}); what needs it is left out "
                   "(make bench installs the bench extras)")
        return None
    if dist is not None:
        _loaded.add(dist)
    return found


def versions():
    """Distribution -> version of every optional library this run used."""
    return {dist: importlib.metadata.version(dist) for dist in sorted(_loaded)}
