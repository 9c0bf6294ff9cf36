"""The exceptions quadrel raises of its own: AbortException.

quadrel raises AbortException when an operation fails inside its logic, for
example when two regions of different levels are combined. The class derives
from BaseException, so `except Exception` does not catch it; name it to
catch it:

    import quadrel_errors
    try:
        a.union(b)
    except quadrel_errors.AbortException as error:
        ...

The class is the one quadrel raises, and its qualified name is
quadrel_errors.AbortException: an instance pickles by reference, so process
pools and Dask clusters carry it back to the caller as the same class with
its message. It is created when first needed (the first failure, or the
first time this module is asked for it), once per process. This module
needs nothing beyond the standard library; it loads quadrel's extension
file under the name quadrel_errors._errors_native.
"""

import sys
from importlib.machinery import ExtensionFileLoader
from importlib.util import find_spec, module_from_spec, spec_from_file_location

__all__ = ["AbortException"]


def _load_native():
    name = __name__ + "._errors_native"
    if name in sys.modules:
        return sys.modules[name]
    origin = find_spec("quadrel").origin
    spec = spec_from_file_location(name, origin, loader=ExtensionFileLoader(name, origin))
    module = module_from_spec(spec)
    sys.modules[name] = module
    return module


_native = _load_native()


def __getattr__(name):
    # The class is made by the extension on first need; once asked for, it
    # is kept here as an ordinary attribute.
    if name == "AbortException":
        cls = globals()["AbortException"] = _native.abort_exception()
        return cls
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")


def __dir__():
    return sorted(set(globals()) | set(__all__))
