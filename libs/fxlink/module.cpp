// Entry of the fxlink extension module: a hand-written module definition with
// create and execute slots. The module loads into one interpreter per process
// and is executed once.
#define PY_SSIZE_T_CLEAN
#include <Python.h>
#include <pybind11/pybind11.h>

#include <initializer_list>

#include "foundation/import_sequence.h"
#include "session_classes.h"

namespace py = pybind11;

namespace fxlink {
namespace {

PyInterpreterState* g_interpreter = nullptr;  // the first interpreter that loaded the module
bool g_executed = false;

// The module object, once created. Never destroyed, so its reference is not
// dropped at exit after the interpreter has ended.
py::object& the_module() {
    static auto* module = new py::object();
    return *module;
}

PyObject* create_module(PyObject* spec, PyModuleDef*) {
    PyInterpreterState* current = PyInterpreterState_Get();
    if (g_interpreter == nullptr) {
        g_interpreter = current;
    } else if (g_interpreter != current) {
        PyErr_SetString(PyExc_ImportError,
                        "Interpreter change detected - this module can only be loaded into one interpreter per "
                        "process.");
        return nullptr;
    }
    if (the_module()) return py::object(the_module()).release().ptr();
    auto name = py::reinterpret_steal<py::object>(PyObject_GetAttrString(spec, "name"));
    if (!name) return nullptr;
    auto module = py::reinterpret_steal<py::object>(PyModule_NewObject(name.ptr()));
    name = py::object();
    if (!module) return nullptr;

    // __loader__, __file__ (origin), __package__ (parent), __path__ (search locations)
    struct Attr {
        const char* spec_attr;
        const char* module_attr;
    };
    for (Attr a : {Attr{"loader", "__loader__"}, Attr{"origin", "__file__"}, Attr{"parent", "__package__"},
                   Attr{"submodule_search_locations", "__path__"}}) {
        auto value = py::reinterpret_steal<py::object>(PyObject_GetAttrString(spec, a.spec_attr));
        if (!value) {
            PyErr_Clear();
            continue;
        }
        int rc = value.is_none() ? 0 : PyObject_SetAttrString(module.ptr(), a.module_attr, value.ptr());
        value = py::object();
        if (rc < 0) return nullptr;
    }
    the_module() = module;
    return module.release().ptr();
}

int exec_module(PyObject* module) {
    if (g_executed) {
        if (module == the_module().ptr()) return 0;
        PyErr_SetString(PyExc_RuntimeError,
                        "Module 'fxlink' has already been imported. Re-initialisation is not "
                        "supported.");
        return -1;
    }
    if (module != the_module().ptr()) {
        // A module object made elsewhere: it becomes the one module.
        the_module() = py::reinterpret_borrow<py::object>(module);
    }
    if (importing::run(module, session_classes::define_all) < 0) {
        // A failed import leaves no usable module; a later import starts anew.
        the_module() = py::object();
        return -1;
    }
    g_executed = true;
    return 0;
}

PyModuleDef_Slot module_slots[] = {
    {Py_mod_create, reinterpret_cast<void*>(create_module)},
    {Py_mod_exec, reinterpret_cast<void*>(exec_module)},
    {0, nullptr},
};

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT, "fxlink", nullptr, 0, nullptr, module_slots, nullptr, nullptr, nullptr,
};

}  // namespace
}  // namespace fxlink

PyMODINIT_FUNC PyInit_fxlink() { return PyModuleDef_Init(&fxlink::module_def); }
