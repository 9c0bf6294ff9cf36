// The native half of quadrel_errors: the abort exception's class, created
// on first need. quadrel_errors/__init__.py hands it out as its attribute
// AbortException, the module its qualified name names.
#include "binding/bindings.hpp"

namespace quadrel {

namespace {

// No parameters, so no work for the call frame: a plain no-argument function.
PyObject* abort_exception_class(PyObject*, PyObject*) noexcept { return Py_XNewRef(abort_exception()); }

PyMethodDef functions[] = {
    {"abort_exception", abort_exception_class, METH_NOARGS,
     "abort_exception()\n--\n\nThe class of the internal-failure exception."},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

PyMethodDef* errors_functions() noexcept { return functions; }

}  // namespace quadrel
