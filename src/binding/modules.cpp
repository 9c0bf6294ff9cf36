// Initialisation of the modules exported by this one loadable file:
// `quadrel`, `spatial_analysis`, and the private halves of four packages,
// `quadrel_numpy._native`, `quadrel_io._io_native`,
// `quadrel_errors._errors_native` and `quadrel_geo._geo_native`. Each module is
// created once per process and handed out again on later imports (so
// `quadrel.spatial_analysis` and an imported `spatial_analysis` are one
// object); importing from a second interpreter fails with ImportError.
#include <cstdio>
#include <string>

#include "binding/bindings.hpp"
#include "core/failure.hpp"
#include "core/memory_budget.hpp"

namespace quadrel {
namespace {

// Size 0 (not -1): a later import after the module left sys.modules calls
// the entry point again, which hands out the one module object.
frame::ModuleOnce quadrel_module{
    {PyModuleDef_HEAD_INIT, "quadrel", "", 0, nullptr, nullptr, nullptr, nullptr, nullptr}};
frame::ModuleOnce spatial_analysis_module{
    {PyModuleDef_HEAD_INIT, "spatial_analysis", "", 0, nullptr, nullptr, nullptr, nullptr, nullptr}};
// The private loops of the package quadrel_numpy, loaded from this file as
// quadrel_numpy._native; not an attribute of quadrel.
frame::ModuleOnce array_module{
    {PyModuleDef_HEAD_INIT, "quadrel_numpy._native", "", 0, nullptr, nullptr, nullptr, nullptr, nullptr}};
// The byte form and cell boxes of the package quadrel_io, loaded from this
// file as quadrel_io._io_native (its own init name: PyInit__native is taken).
frame::ModuleOnce io_native_module{
    {PyModuleDef_HEAD_INIT, "quadrel_io._io_native", "", 0, nullptr, nullptr, nullptr, nullptr, nullptr}};
// The one function behind quadrel_errors: the abort exception's class.
frame::ModuleOnce errors_native_module{
    {PyModuleDef_HEAD_INIT, "quadrel_errors._errors_native", "", 0, nullptr, nullptr, nullptr, nullptr, nullptr}};

// Covers and the zone table of the package quadrel_geo, loaded from this
// file as quadrel_geo._geo_native.
frame::ModuleOnce geo_native_module{
    {PyModuleDef_HEAD_INIT, "quadrel_geo._geo_native", "", 0, nullptr, nullptr, nullptr, nullptr, nullptr}};

}  // namespace

// The internal-failure exception: created once, on the first failure (or
// when quadrel_errors is first asked for it), and kept for the process. Its
// qualified name is quadrel_errors.AbortException, and that module hands
// out this very object as its attribute. An instance pickles (through the
// __reduce__ given here) as quadrel_errors.RemoteAbortException, its
// subclass that is also an Exception, so that it unpickles in another
// process as an instance of this class that frameworks can carry.
PyObject* abort_exception() noexcept {
    static PyObject* type = nullptr;
    if (!type) {
        PyObject* made = PyErr_NewExceptionWithDoc(
            "quadrel_errors.AbortException",
            "Raised when an operation fails inside the extension's logic, for\n"
            "example when two regions of different levels are combined. It derives\n"
            "from BaseException, so `except Exception` does not catch it.",
            PyExc_BaseException, nullptr);
        if (made && give_abort_reducer(made) < 0) Py_CLEAR(made);
        type = made;
    }
    return type;
}

namespace {

// Writes the report of a failure, its message and source position, through
// sys.stderr, so that a program (or a test runner) that redirects it sees or
// silences the report. The build names source files relative to the project
// root. A report that cannot be written (no sys.stderr, a write that fails)
// is dropped: it must never replace the exception it goes with.
void report_failure(const Failure& failure) noexcept {
    const auto& where = failure.where();
    PyObject* pending = PyErr_GetRaisedException();
    PyObject* text = PyUnicode_FromFormat("quadrel: %s (at %s:%u, in %s)\n", failure.what(), where.file_name(),
                                          static_cast<unsigned>(where.line()), where.function_name());
    PyObject* file = PySys_GetObject("stderr");  // borrowed; NULL when missing
    if (text && file && file != Py_None) {
        Py_INCREF(file);  // the write may replace sys.stderr
        if (PyFile_WriteObject(text, file, Py_PRINT_RAW) < 0) PyErr_Clear();
        Py_DECREF(file);
    }
    Py_XDECREF(text);
    PyErr_Clear();
    PyErr_SetRaisedException(pending);
}

// Raises AbortException after the report.
void raise_failure(const Failure& failure) noexcept {
    report_failure(failure);
    if (PyObject* type = abort_exception()) PyErr_SetString(type, failure.what());
}

bool translate_failure() noexcept {
    try {
        throw;
    } catch (const Failure& failure) {
        raise_failure(failure);
        return true;
    } catch (const MemoryShortage& shortage) {
        PyErr_SetString(PyExc_MemoryError, shortage.what());
        return true;
    } catch (const std::bad_alloc&) {
        // An allocation that no check priced (a buffer under the size that
        // is taken without asking) failed all the same: the process is at
        // its limit. The message says so, with what is left, rather than
        // nothing.
        char text[128];
        std::snprintf(text, sizeof text,
                      "a buffer of this call could not be had: about %.3g bytes are left to this process",
                      memory_budget());
        PyErr_SetString(PyExc_MemoryError, text);
        return true;
    } catch (...) {
        return false;
    }
}

int fill_spatial_analysis(PyObject* module) { return frame::add_functions(module, measure_functions()); }

// The byte form builds regions, so the region class must exist even when
// this module is loaded before quadrel itself.
int fill_io_native(PyObject* module) {
    if (!region_class()) return -1;
    return frame::add_functions(module, io_functions());
}

int add_class(PyObject* module, PyTypeObject* type) {
    if (!type) return -1;
    PyObject* name = PyType_GetName(type);
    if (!name) return -1;
    const int rc = frame::add_object(module, name, reinterpret_cast<PyObject*>(type));
    Py_DECREF(name);
    return rc;
}

// Covers build regions, so the region class must exist.
int fill_geo_native(PyObject* module) {
    if (!region_class()) return -1;
    if (frame::add_functions(module, geo_functions()) < 0) return -1;
    return add_class(module, zone_table_class());
}

// A submodule that cannot be had is an internal failure, not an import error.
[[nodiscard]] int submodule_failure() {
    PyObject* error = PyErr_GetRaisedException();
    std::string message = "failed to wrap pymodule";
    if (error) {
        PyObject* text = PyObject_Str(error);
        const char* utf8 = text ? PyUnicode_AsUTF8(text) : nullptr;
        message += ": ";
        message += Py_TYPE(error)->tp_name;
        if (utf8 && *utf8) message += std::string(": ") + utf8;
        Py_XDECREF(text);
        Py_DECREF(error);
        PyErr_Clear();
    }
    raise_failure(Failure(message));
    return -1;
}

int add_submodule(PyObject* module) {
    PyObject* sub = frame::module_once(spatial_analysis_module, fill_spatial_analysis);
    if (!sub) return submodule_failure();
    PyObject* name = PyModule_GetNameObject(sub);
    const int rc = name ? frame::add_object(module, name, sub) : -1;
    Py_XDECREF(name);
    Py_DECREF(sub);
    return rc;
}

// The loops build regions, so the region type must exist.
int fill_array_module(PyObject* module) {
    if (!region_class()) return -1;
    if (frame::add_functions(module, array_functions()) < 0) return -1;
    return frame::add_functions(module, cell_array_functions());
}

int fill_quadrel(PyObject* module) {
    if (frame::add_functions(module, codec_functions()) < 0) return -1;
    if (add_class(module, cell_class()) < 0) return -1;
    if (add_class(module, region_class()) < 0) return -1;
    if (add_submodule(module) < 0) return -1;
    return register_reducers();  // adds nothing to the module
}

int fill_errors_native(PyObject* module) { return frame::add_functions(module, errors_functions()); }

}  // namespace

// What every module of the file sets up first: the translation of the
// core's failures, and the release of unfinished exports' remains before
// a memory check refuses work.
void prepare_module() noexcept {
    frame::set_exception_translator(translate_failure);
    set_before_refusal(frame::finish_releases);
}

}  // namespace quadrel

PyMODINIT_FUNC PyInit_quadrel() {
    quadrel::prepare_module();
    return quadrel::frame::module_once(quadrel::quadrel_module, quadrel::fill_quadrel);
}

PyMODINIT_FUNC PyInit_spatial_analysis() {
    quadrel::prepare_module();
    return quadrel::frame::module_once(quadrel::spatial_analysis_module, quadrel::fill_spatial_analysis);
}

PyMODINIT_FUNC PyInit__native() {
    quadrel::prepare_module();
    return quadrel::frame::module_once(quadrel::array_module, quadrel::fill_array_module);
}

// Loaded by quadrel_errors/__init__.py from this file under its package's name.
PyMODINIT_FUNC PyInit__errors_native() {
    quadrel::prepare_module();
    return quadrel::frame::module_once(quadrel::errors_native_module, quadrel::fill_errors_native);
}

// Loaded by quadrel_geo/__init__.py from this file under its package's name.
PyMODINIT_FUNC PyInit__geo_native() {
    quadrel::prepare_module();
    return quadrel::frame::module_once(quadrel::geo_native_module, quadrel::fill_geo_native);
}

// Loaded by quadrel_io/__init__.py from this file under its package's name.
PyMODINIT_FUNC PyInit__io_native() {
    quadrel::prepare_module();
    return quadrel::frame::module_once(quadrel::io_native_module, quadrel::fill_io_native);
}
