// Pickle and copy support of QuadrelRegion and QuadrelCell, registered with
// copyreg when quadrel is initialised, so that no other import is needed;
// and the pickled form of the abort exception.
//
// copyreg holds the reducers in its dispatch table; they are never pickled
// themselves, so they are plain native functions, attributes of no module.
// Each forwards to quadrel_io's reducer of its class, which returns a
// reconstructor of quadrel_io (picklable by reference: unpickling imports
// quadrel_io) and its arguments: a region's byte form, a cell's code and
// level. quadrel_io is imported when a reducer first runs, not here:
// quadrel_io imports quadrel, whose initialisation this is.
#include "binding/bindings.hpp"

namespace quadrel {

namespace {

// The reducer named `name` of the Python module `module` (a new
// reference), looked up on every call: a dictionary lookup once the module
// is imported.
PyObject* python_reducer(const char* module_name, const char* name) noexcept {
    PyObject* module = PyImport_ImportModule(module_name);
    if (!module) return nullptr;
    PyObject* reducer = PyObject_GetAttrString(module, name);
    Py_DECREF(module);
    return reducer;
}

PyObject* forward(const char* module_name, const char* name, PyObject* obj) noexcept {
    PyObject* reducer = python_reducer(module_name, name);
    if (!reducer) return nullptr;
    PyObject* result = PyObject_CallOneArg(reducer, obj);
    Py_DECREF(reducer);
    return result;
}

PyObject* reduce_region(PyObject*, PyObject* region) noexcept {
    return forward("quadrel_io", "_reduce_region", region);
}
PyObject* reduce_cell(PyObject*, PyObject* cell) noexcept { return forward("quadrel_io", "_reduce_cell", cell); }
PyObject* reduce_abort(PyObject* error, PyObject*) noexcept {
    return forward("quadrel_errors", "_reduce_abort", error);
}

PyMethodDef region_reducer{"reduce_region", reduce_region, METH_O, "Pickles a QuadrelRegion as its byte form."};
PyMethodDef cell_reducer{"reduce_cell", reduce_cell, METH_O, "Pickles a QuadrelCell as its code and level."};
PyMethodDef abort_reducer{"__reduce__", reduce_abort, METH_NOARGS,
                          "Pickles the exception as quadrel_errors.RemoteAbortException, which is also an "
                          "Exception, with the same arguments."};

int register_one(PyObject* pickle, PyTypeObject* type, PyMethodDef* def) noexcept {
    if (!type) return -1;
    PyObject* reducer = PyCFunction_New(def, nullptr);
    if (!reducer) return -1;
    PyObject* done = PyObject_CallFunctionObjArgs(pickle, reinterpret_cast<PyObject*>(type), reducer, nullptr);
    Py_DECREF(reducer);
    Py_XDECREF(done);
    return done ? 0 : -1;
}

}  // namespace

int register_reducers() noexcept {
    PyObject* copyreg = PyImport_ImportModule("copyreg");
    if (!copyreg) return -1;
    PyObject* pickle = PyObject_GetAttrString(copyreg, "pickle");
    Py_DECREF(copyreg);
    if (!pickle) return -1;
    const int rc = register_one(pickle, region_class(), &region_reducer) < 0 ||
                           register_one(pickle, cell_class(), &cell_reducer) < 0
                       ? -1
                       : 0;
    Py_DECREF(pickle);
    return rc;
}

int give_abort_reducer(PyObject* type) noexcept {
    PyObject* method = PyDescr_NewMethod(reinterpret_cast<PyTypeObject*>(type), &abort_reducer);
    if (!method) return -1;
    const int rc = PyObject_SetAttrString(type, "__reduce__", method);
    Py_DECREF(method);
    return rc;
}

}  // namespace quadrel
