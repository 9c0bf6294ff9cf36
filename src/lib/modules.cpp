// Initialisation of `quadrel`. Each module is created once per process and
// handed out again on later imports; importing from a second interpreter
// fails with ImportError.
#include "lib/modules.hpp"

namespace quadrel {
namespace {

frame::ModuleOnce quadrel_module{{PyModuleDef_HEAD_INIT, "quadrel", "", 0, nullptr}};

int fill_quadrel(PyObject* module) {
    return frame::add_functions(module, codec_functions());
}

}  // namespace
}  // namespace quadrel

PyMODINIT_FUNC PyInit_quadrel() {
    return quadrel::frame::module_once(quadrel::quadrel_module, quadrel::fill_quadrel);
}
