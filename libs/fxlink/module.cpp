// Entry of the fxlink extension module: a hand-written module definition with
// create and execute slots. The module loads into one interpreter per process
// and is executed once.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <initializer_list>

#include "foundation/import_sequence.h"
#include "session_classes.h"

namespace fxlink {
namespace {

PyInterpreterState* g_interpreter = nullptr;  // the first interpreter that loaded the module
PyObject* g_module = nullptr;                 // the module object, once created
bool g_executed = false;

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
    if (g_module != nullptr) {
        Py_INCREF(g_module);
        return g_module;
    }
    PyObject* name = PyObject_GetAttrString(spec, "name");
    if (name == nullptr) return nullptr;
    PyObject* module = PyModule_NewObject(name);
    Py_DECREF(name);
    if (module == nullptr) return nullptr;

    // __loader__, __file__ (origin), __package__ (parent), __path__ (search locations)
    struct Attr {
        const char* spec_attr;
        const char* module_attr;
    };
    for (Attr a : {Attr{"loader", "__loader__"}, Attr{"origin", "__file__"}, Attr{"parent", "__package__"},
                   Attr{"submodule_search_locations", "__path__"}}) {
        PyObject* value = PyObject_GetAttrString(spec, a.spec_attr);
        if (value == nullptr) {
            PyErr_Clear();
            continue;
        }
        int rc = value == Py_None ? 0 : PyObject_SetAttrString(module, a.module_attr, value);
        Py_DECREF(value);
        if (rc < 0) {
            Py_DECREF(module);
            return nullptr;
        }
    }
    g_module = module;
    Py_INCREF(g_module);
    return module;
}

int exec_module(PyObject* module) {
    if (g_executed) {
        if (module == g_module) return 0;
        PyErr_SetString(PyExc_RuntimeError,
                        "Module 'fxlink' has already been imported. Re-initialisation is not "
                        "supported.");
        return -1;
    }
    if (module != g_module) {
        // A module object made elsewhere: it becomes the one module.
        Py_XDECREF(g_module);
        Py_INCREF(module);
        g_module = module;
    }
    if (importing::run(module, session_classes::define_all) < 0) {
        // A failed import leaves no usable module; a later import starts anew.
        Py_CLEAR(g_module);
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
