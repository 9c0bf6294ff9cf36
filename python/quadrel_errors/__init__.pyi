"""The exceptions quadrel raises of its own: AbortException, raised when an
operation fails inside quadrel's logic (two regions of different levels
combined). It derives from BaseException, so `except Exception` does not
catch it: catch `quadrel_errors.AbortException`. In another process it
arrives as RemoteAbortException, an AbortException that is also an
Exception, so that process pools and Dask clusters carry it back to the
caller; catchable() does the same inside a task for pools whose workers
let only Exception through (multiprocessing.Pool).
"""

from collections.abc import Callable
from typing import ParamSpec, TypeVar

__all__ = ["AbortException", "RemoteAbortException", "catchable"]

_P = ParamSpec("_P")
_R = TypeVar("_R")

class AbortException(BaseException):
    """Raised when an operation fails inside quadrel's logic, for example
    when two regions of different levels are combined
    (`a.union(b)` with `a.level != b.level`); `str(error)` is the message,
    such as "Cannot compute union of regions with different levels".

    Derives from BaseException, not Exception: `except Exception` does not
    catch it. The same class object is raised by quadrel and is an
    attribute of this module, so `except quadrel_errors.AbortException`
    catches it. An instance pickles (and copies) as RemoteAbortException,
    with the same message. Before it is raised, a report with the message
    and the source position is written to standard error.
    """

class RemoteAbortException(AbortException, Exception):
    """An AbortException as it arrives from another process (or a copy of
    one): a subclass of both AbortException and Exception with the same
    arguments. `except quadrel_errors.AbortException` catches it, and so
    does `except Exception`, so that Dask's result() and compute() and
    process pools raise it in the caller at once. It pickles as itself.
    """

def catchable(function: Callable[_P, _R]) -> Callable[_P, _R]:
    """`function`, wrapped so that an AbortException it raises leaves it as
    a RemoteAbortException (also an Exception), with the same message and
    traceback; everything else passes through. For workers that let only
    Exception through: `pool.map(quadrel_errors.catchable(work), items)`
    with a multiprocessing.Pool. The wrapper pickles by reference to
    `function`. TypeError when `function` is not callable.
    """
