// Initialisation of `quadrel`. Each module is created once per process and
// handed out again on later imports; importing from a second interpreter
// fails with ImportError.
#include "lib/modules.hpp"

namespace quadrel {
namespace {

frame::ModuleOnce quadrel_module{{PyModuleDef_HEAD_INIT, "quadrel", "", 0, nullptr}};

int add_class(PyObject* module, PyTypeObject* type) {
    if (!type) return -1;
    PyObject* name = PyType_GetName(type);
    if (!name) return -1;
    const int rc = frame::add_object(module, name, reinterpret_cast<PyObject*>(type));
    Py_DECREF(name);
    return rc;
}

int fill_quadrel(PyObject* module) {
    if (frame::add_functions(module, codec_functions()) < 0) return -1;
    return add_class(module, cell_class());
}

}  // namespace
}  // namespace quadrel

PyMODINIT_FUNC PyInit_quadrel() {
    return quadrel::frame::module_once(quadrel::quadrel_module, quadrel::fill_quadrel);
}
