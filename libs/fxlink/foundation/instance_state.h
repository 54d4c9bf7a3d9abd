// The C++ object that holds an instance's state, kept in the instance's
// __dict__ under "_fxcore" as a capsule; methods reach it in constant time.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace fxlink::state {

// Interned "_fxcore".
PyObject* core_key();

// The state of `self` stored with `attach`, or nullptr with a Python error
// set (AttributeError when the instance has none, e.g. before __init__).
template <class T>
T* of(PyObject* self) {
    PyObject** dictptr = _PyObject_GetDictPtr(self);
    PyObject* capsule = (dictptr != nullptr && *dictptr != nullptr) ? PyDict_GetItemWithError(*dictptr, core_key())
                                                                    : nullptr;
    if (capsule == nullptr) {
        if (!PyErr_Occurred())
            PyErr_Format(PyExc_AttributeError, "'%s' object is not initialised", Py_TYPE(self)->tp_name);
        return nullptr;
    }
    return static_cast<T*>(PyCapsule_GetPointer(capsule, T::kCapsuleName));
}

// Hands `state` to `self`; it is deleted when the instance's dict drops it.
template <class T>
int attach(PyObject* self, T* state) {
    PyObject* capsule = PyCapsule_New(state, T::kCapsuleName, [](PyObject* cap) {
        delete static_cast<T*>(PyCapsule_GetPointer(cap, T::kCapsuleName));
    });
    if (capsule == nullptr) {
        delete state;
        return -1;
    }
    int rc = PyObject_SetAttr(self, core_key(), capsule);
    Py_DECREF(capsule);
    return rc;
}

}  // namespace fxlink::state
