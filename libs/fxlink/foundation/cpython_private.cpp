#include "foundation/cpython_private.h"

#include <pthread.h>
#include <pybind11/pybind11.h>

#include <atomic>
#include <cstdlib>
#include <cstring>

namespace py = pybind11;

namespace fxlink::cpython {
namespace detail {

bool g_public_only = false;

PyObject* find_in_type_public(PyTypeObject* type, PyObject* name) {
    PyObject* mro = type->tp_mro;
    if (mro == nullptr || !PyTuple_Check(mro)) return nullptr;
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(mro); ++i) {
        auto* base = reinterpret_cast<PyTypeObject*>(PyTuple_GET_ITEM(mro, i));
#if PY_VERSION_HEX >= 0x030C0000
        PyObject* dict = PyType_GetDict(base);  // static builtin types keep theirs elsewhere
        Py_XDECREF(dict);                       // the type holds it
#else
        PyObject* dict = base->tp_dict;
#endif
        if (dict == nullptr) continue;
        PyObject* found = PyDict_GetItemWithError(dict, name);
        if (found != nullptr) return found;
        if (PyErr_Occurred()) {
            PyErr_Clear();  // as _PyType_Lookup: a failed lookup finds nothing
            return nullptr;
        }
    }
    return nullptr;
}

PyObject* instance_dict_public(PyObject* object) {
    PyObject* dict = PyObject_GenericGetDict(object, nullptr);
    if (dict == nullptr) {
        PyErr_Clear();  // the object has no instance dict
        return nullptr;
    }
    Py_DECREF(dict);  // the object holds it
    return dict;
}

}  // namespace detail

namespace {

// The fallbacks' marks: the main thread's ident, and whether the exit
// functions have reached the module's.
std::atomic<unsigned long> g_main_thread{0};
std::atomic<bool> g_exiting{false};

// A fork's child goes on in the thread that forked, its main thread from then.
void renew_main_thread_in_child() { g_main_thread.store(PyThread_get_thread_ident()); }

PyObject* mark_exiting(PyObject*, PyObject*) {
    g_exiting.store(true);
    Py_RETURN_NONE;
}

PyMethodDef g_mark_exiting = {"_fxlink_finalizing_mark", mark_exiting, METH_NOARGS, nullptr};

// Reads the main thread's ident and registers the exit mark. Raises
// pybind11::error_already_set.
void prepare_fallbacks() {
    py::object main_thread = py::module_::import("threading").attr("main_thread")();
    g_main_thread.store(main_thread.attr("ident").cast<unsigned long>());
    if (pthread_atfork(nullptr, nullptr, renew_main_thread_in_child) != 0) {
        PyErr_SetString(PyExc_RuntimeError, "cannot register the fork handler");
        throw py::error_already_set();
    }
    py::object mark = py::reinterpret_steal<py::object>(PyCFunction_New(&g_mark_exiting, nullptr));
    if (!mark) throw py::error_already_set();
    py::module_::import("atexit").attr("register")(mark);
}

}  // namespace

void choose_at_import() {
    const char* wanted = std::getenv("FXLINK_CPYTHON_PUBLIC");
    detail::g_public_only = wanted != nullptr && std::strcmp(wanted, "1") == 0;
    if (public_only()) prepare_fallbacks();
}

bool is_main_thread() {
#if FXLINK_CPYTHON_PRIVATE
    if (!detail::g_public_only) return _PyOS_IsMainThread() != 0;
#endif
    return PyThread_get_thread_ident() == g_main_thread.load();
}

bool is_finalizing() {
    if (detail::g_public_only) return g_exiting.load();
#if PY_VERSION_HEX >= 0x030D0000
    return Py_IsFinalizing() != 0;
#else
    return _Py_IsFinalizing() != 0;
#endif
}

}  // namespace fxlink::cpython
