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
quadrel_errors.AbortException. It is created when first needed (the first
failure, or the first time this module is asked for it), once per process.

In another process. Frameworks that run tasks in other processes carry a
task's exception back only when it is an Exception: Dask's client re-raises
it inside its event loop, and a multiprocessing.Pool worker catches
Exception alone. So an AbortException pickles (and copies) as
RemoteAbortException, a subclass of both AbortException and Exception with
the same message: `except quadrel_errors.AbortException` catches what
arrives, and so does `except Exception`. Code that must hand an abort to
such a framework from inside a task, where it is still raised as a plain
AbortException (multiprocessing.Pool, whose workers drop a task that raises
a BaseException), wraps the task in catchable():

    with multiprocessing.Pool() as pool:
        pool.map(quadrel_errors.catchable(work), items)

This module needs nothing beyond the standard library; it loads quadrel's
extension file under the name quadrel_errors._errors_native.
"""

import functools
import sys
import threading
from importlib.machinery import ExtensionFileLoader
from importlib.util import find_spec, module_from_spec, spec_from_file_location

__all__ = ["AbortException", "RemoteAbortException", "catchable"]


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

# The classes are made on first need, once: the native one by the extension,
# its subclass here, under this lock so that two threads asking at once get
# one class.
_making = threading.Lock()

_REMOTE_DOC = """An AbortException as it arrives from another process, or a copy of
one: a subclass of both AbortException and Exception, with the same
arguments (the message). `except quadrel_errors.AbortException` catches it,
and so does `except Exception`, so that process pools and Dask carry it back
to the caller. It pickles as itself."""


def _remote_class():
    cls = globals().get("RemoteAbortException")
    if cls is None:
        with _making:
            cls = globals().get("RemoteAbortException")
            if cls is None:
                base = __getattr__("AbortException")
                cls = type("RemoteAbortException", (base, Exception), {"__module__": __name__, "__doc__": _REMOTE_DOC})
                globals()["RemoteAbortException"] = cls
    return cls


def __getattr__(name):
    # The classes are made on first need; once asked for, each is kept here
    # as an ordinary attribute.
    if name == "AbortException":
        cls = globals()["AbortException"] = _native.abort_exception()
        return cls
    if name == "RemoteAbortException":
        return _remote_class()
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")


def __dir__():
    return sorted(set(globals()) | set(__all__))


def _reduce_abort(error):
    """The pickled form of an AbortException (the class's __reduce__ calls
    this): RemoteAbortException with the same arguments, and the instance's
    attributes (notes) when it has any."""
    return (_remote_class(),) + BaseException.__reduce__(error)[1:]


def _as_exception(error):
    """The RemoteAbortException of an AbortException, with its arguments,
    attributes and traceback."""
    converted = _remote_class()(*error.args)
    converted.__dict__.update(vars(error))
    return converted.with_traceback(error.__traceback__)


def _call_catching(function, /, *args, **kwargs):
    try:
        return function(*args, **kwargs)
    except BaseException as error:
        if isinstance(error, Exception) or not isinstance(error, _native.abort_exception()):
            raise
        raise _as_exception(error) from None


def catchable(function):
    """`function`, wrapped so that an AbortException it raises leaves it as a
    RemoteAbortException: an AbortException that is also an Exception, with
    the same message and traceback. Everything else passes through as it is.

    For frameworks whose workers let only Exception through, such as
    multiprocessing.Pool (a task that raises a BaseException ends its worker
    and its result never comes):

        pool.map(quadrel_errors.catchable(work), items)

    The wrapper pickles by reference to `function`, so it travels to pool
    workers wherever `function` does; wrap at the call, not as a decorator
    (a decorated module function would no longer be found under its own
    name). TypeError when `function` is not callable."""
    if not callable(function):
        raise TypeError(f"catchable() needs a callable, not {type(function).__name__!r}")
    return functools.partial(_call_catching, function)
