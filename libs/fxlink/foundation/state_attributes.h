// A session's C++ state seen as attributes of its class: one descriptor per
// member, under the name the interface fixes. Object members may be read-only
// (books change in place) or settable; counters and flags are atomics that
// read as int and bool.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <pybind11/pybind11.h>

#include <atomic>

#include "foundation/instance_state.h"

namespace fxlink::attributes {

template <class State>
struct ObjectAttr {
    const char* name;
    pybind11::object State::*member;
    bool writable;
};

template <class State>
struct CounterAttr {
    const char* name;
    std::atomic<long long> State::*member;
};

template <class State>
struct FlagAttr {
    const char* name;
    std::atomic<bool> State::*member;
};

// Adds a descriptor to `cls`; the definition is kept for the life of the
// process.
void add(pybind11::handle cls, const PyGetSetDef& def);

// AttributeError for deleting `name`; 0 when `value` is set.
int refuse_delete(PyObject* self, PyObject* value, const char* name);

namespace detail {

// A member still empty (a thread never made, a value not yet set) does not
// exist as an attribute.
template <class State>
PyObject* get_object(PyObject* self, void* closure) {
    const auto* attr = static_cast<const ObjectAttr<State>*>(closure);
    State* st = state::of<State>(self);
    if (st == nullptr) return nullptr;
    const pybind11::object& value = st->*(attr->member);
    if (!value) {
        PyErr_Format(PyExc_AttributeError, "'%s' object has no attribute '%s'", Py_TYPE(self)->tp_name, attr->name);
        return nullptr;
    }
    return value.inc_ref().ptr();
}

template <class State>
int set_object(PyObject* self, PyObject* value, void* closure) {
    const auto* attr = static_cast<const ObjectAttr<State>*>(closure);
    if (refuse_delete(self, value, attr->name) < 0) return -1;
    State* st = state::of<State>(self);
    if (st == nullptr) return -1;
    st->*(attr->member) = pybind11::reinterpret_borrow<pybind11::object>(value);
    return 0;
}

template <class State>
PyObject* get_counter(PyObject* self, void* closure) {
    const auto* attr = static_cast<const CounterAttr<State>*>(closure);
    State* st = state::of<State>(self);
    if (st == nullptr) return nullptr;
    return PyLong_FromLongLong((st->*(attr->member)).load());
}

template <class State>
int set_counter(PyObject* self, PyObject* value, void* closure) {
    const auto* attr = static_cast<const CounterAttr<State>*>(closure);
    if (refuse_delete(self, value, attr->name) < 0) return -1;
    if (!PyLong_Check(value)) {
        PyErr_Format(PyExc_TypeError, "%s takes an integer, not %.100s", attr->name, Py_TYPE(value)->tp_name);
        return -1;
    }
    const long long v = PyLong_AsLongLong(value);
    if (v == -1 && PyErr_Occurred()) return -1;
    State* st = state::of<State>(self);
    if (st == nullptr) return -1;
    (st->*(attr->member)).store(v);
    return 0;
}

template <class State>
PyObject* get_flag(PyObject* self, void* closure) {
    const auto* attr = static_cast<const FlagAttr<State>*>(closure);
    State* st = state::of<State>(self);
    if (st == nullptr) return nullptr;
    return PyBool_FromLong((st->*(attr->member)).load());
}

template <class State>
int set_flag(PyObject* self, PyObject* value, void* closure) {
    const auto* attr = static_cast<const FlagAttr<State>*>(closure);
    if (refuse_delete(self, value, attr->name) < 0) return -1;
    const int truth = PyObject_IsTrue(value);
    if (truth < 0) return -1;
    State* st = state::of<State>(self);
    if (st == nullptr) return -1;
    (st->*(attr->member)).store(truth == 1);
    return 0;
}

}  // namespace detail

// Adds every attribute of the three tables (arrays of static lifetime).
template <class State, std::size_t NO, std::size_t NC, std::size_t NF>
void install(pybind11::handle cls, const ObjectAttr<State> (&objects)[NO], const CounterAttr<State> (&counters)[NC],
             const FlagAttr<State> (&flags)[NF]) {
    for (const auto& a : objects)
        add(cls, {a.name, detail::get_object<State>, a.writable ? detail::set_object<State> : nullptr, nullptr,
                  const_cast<ObjectAttr<State>*>(&a)});
    for (const auto& a : counters)
        add(cls, {a.name, detail::get_counter<State>, detail::set_counter<State>, nullptr,
                  const_cast<CounterAttr<State>*>(&a)});
    for (const auto& a : flags)
        add(cls, {a.name, detail::get_flag<State>, detail::set_flag<State>, nullptr, const_cast<FlagAttr<State>*>(&a)});
}

}  // namespace fxlink::attributes
