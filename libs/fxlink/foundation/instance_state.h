// The C++ object that holds an instance's state, kept in the instance's
// __dict__ under "_fxcore" in a small holder object; methods reach it in
// constant time. A state that declares
//
//   int traverse_state(State&, visitproc, void*);   // visits the Python objects it owns
//   void clear_state(State&);                       // drops them
//
// (found beside State) is seen by the garbage collector through its holder,
// so a session that its own workers, callbacks and API object refer back to
// is freed once nothing else holds it.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>
#include <pybind11/pybind11.h>

#include "foundation/cpython_private.h"

namespace fxlink::state {

// Interned "_fxcore".
PyObject* core_key();

namespace detail {

struct Hooks {
    void (*destroy)(void*);
    int (*traverse)(void*, visitproc, void*);  // may be null
    void (*clear)(void*);                      // may be null
};

// A new holder of `state` (owned from now on: on failure it is destroyed and
// nullptr returned with the error set).
PyObject* make_holder(void* state, const char* name, const Hooks& hooks);

// The state in `holder` when it holds one named `name`, else nullptr with
// TypeError set.
void* state_in(PyObject* holder, const char* name);

template <class T>
concept Traversable = requires(T& t, visitproc visit, void* arg) {
    { traverse_state(t, visit, arg) };
    { clear_state(t) };
};

}  // namespace detail

// The state of `self` stored with `attach`, or nullptr with a Python error
// set (AttributeError when the instance has none, e.g. before __init__).
template <class T>
T* of(PyObject* self) {
    PyObject* dict = cpython::instance_dict(self);
    PyObject* holder = dict != nullptr ? PyDict_GetItemWithError(dict, core_key()) : nullptr;
    if (holder == nullptr) {
        if (!PyErr_Occurred())
            PyErr_Format(PyExc_AttributeError, "'%s' object is not initialised", Py_TYPE(self)->tp_name);
        return nullptr;
    }
    return static_cast<T*>(detail::state_in(holder, T::kCapsuleName));
}

// Hands `state` to `self`; it is deleted when the instance's dict drops it.
template <class T>
int attach(PyObject* self, T* state) {
    detail::Hooks hooks{[](void* p) { delete static_cast<T*>(p); }, nullptr, nullptr};
    if constexpr (detail::Traversable<T>) {
        hooks.traverse = [](void* p, visitproc visit, void* arg) {
            return traverse_state(*static_cast<T*>(p), visit, arg);
        };
        hooks.clear = [](void* p) { clear_state(*static_cast<T*>(p)); };
    }
    auto holder = pybind11::reinterpret_steal<pybind11::object>(detail::make_holder(state, T::kCapsuleName, hooks));
    if (!holder) return -1;
    return PyObject_SetAttr(self, core_key(), holder.ptr());
}

}  // namespace fxlink::state
