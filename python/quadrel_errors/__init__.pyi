"""The exceptions quadrel raises of its own: AbortException, raised when an
operation fails inside quadrel's logic (two regions of different levels
combined). It derives from BaseException, so `except Exception` does not
catch it: catch `quadrel_errors.AbortException`. It pickles by reference, so
process pools and Dask clusters carry it back to the caller.
"""

__all__ = ["AbortException"]

class AbortException(BaseException):
    """Raised when an operation fails inside quadrel's logic, for example
    when two regions of different levels are combined
    (`a.union(b)` with `a.level != b.level`); `str(error)` is the message,
    such as "Cannot compute union of regions with different levels".

    Derives from BaseException, not Exception: `except Exception` does not
    catch it. The same class object is raised by quadrel and is an
    attribute of this module, so `except quadrel_errors.AbortException`
    catches it, and an instance pickles by reference (process pools, Dask).
    Before it is raised, a report with the message and the source position
    is written to standard error.
    """
