// Entry of the fxlink extension module.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace fxlink {
namespace {

int exec_module(PyObject*) { return 0; }

PyModuleDef_Slot module_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(exec_module)},
    {0, nullptr},
};

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT, "fxlink", nullptr, 0, nullptr, module_slots, nullptr, nullptr, nullptr,
};

}  // namespace
}  // namespace fxlink

PyMODINIT_FUNC PyInit_fxlink() { return PyModuleDef_Init(&fxlink::module_def); }
