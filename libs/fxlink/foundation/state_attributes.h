// A session's state as attributes of its class: one descriptor per member of
// the session's C++ state object, under the Python name the interface fixes.
// The descriptors read and write the state itself, so the Python names and
// the C++ members never drift apart. Tables of members:
//
//   const attributes::ObjectAttr<MdState> kObjects[] = {{"_Quote", &MdState::quote, false}, ...};
//   attributes::install_objects(cls, kObjects);
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>
#include <pybind11/pybind11.h>

#include <atomic>
#include <span>
#include <stdexcept>
#include <string>
#include <utility>

#include "foundation/instance_state.h"

namespace fxlink::attributes {

// A Python object member; read-only unless `writable`. A member that is still
// empty (a thread that was never made) reads as a missing attribute. One with
// `own_descriptor` is only visited and cleared here: its area installs the
// descriptor of its name.
template <class State>
struct ObjectAttr {
    const char* name;
    pybind11::object State::*member;
    bool writable;
    bool own_descriptor = false;
};

// A counter (an integer) and a flag (a bool), both atomics, always writable.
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

// Adds the descriptor `def` to the class; the definition is kept for the
// life of the process.
void add_getset(pybind11::handle cls, const PyGetSetDef& def);

// -1 with AttributeError when `value` is null (a delete); 0 otherwise.
int refuse_delete(PyObject* self, PyObject* value, const char* name);

// nullptr with the AttributeError of a missing attribute.
PyObject* missing(PyObject* self, const char* name);

// 0 when `value` is an integer (stored in *out), -1 with TypeError otherwise.
int integer_value(PyObject* value, const char* name, long long* out);

namespace detail {

template <class State>
PyObject* get_object(PyObject* self, void* closure) {
    const auto* attr = static_cast<const ObjectAttr<State>*>(closure);
    State* st = state::of<State>(self);
    if (st == nullptr) return nullptr;
    const pybind11::object& value = st->*(attr->member);
    if (!value) return missing(self, attr->name);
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
    long long n = 0;
    if (integer_value(value, attr->name, &n) < 0) return -1;
    State* st = state::of<State>(self);
    if (st == nullptr) return -1;
    (st->*(attr->member)).store(n);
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
    int truth = PyObject_IsTrue(value);
    if (truth < 0) return -1;
    State* st = state::of<State>(self);
    if (st == nullptr) return -1;
    (st->*(attr->member)).store(truth == 1);
    return 0;
}

}  // namespace detail

// The garbage collector's view of the members of a table (instance_state.h):
// each is visited, and each dropped by clear (emptied before its reference
// goes, as Py_CLEAR does). A table names each member once (install_objects).
template <class State>
int visit_objects(State& st, std::span<const ObjectAttr<State>> attrs, visitproc visit, void* arg) {
    for (const ObjectAttr<State>& a : attrs) Py_VISIT((st.*(a.member)).ptr());
    return 0;
}

template <class State>
void clear_objects(State& st, std::span<const ObjectAttr<State>> attrs) {
    for (const ObjectAttr<State>& a : attrs) pybind11::object gone = std::move(st.*(a.member));
}

template <class State>
void install_objects(pybind11::handle cls, std::span<const ObjectAttr<State>> attrs) {
    for (size_t i = 0; i < attrs.size(); ++i)
        for (size_t j = 0; j < i; ++j)
            if (attrs[i].member == attrs[j].member)  // it would be visited twice
                throw std::logic_error(std::string("state member named twice: ") + attrs[i].name);
    for (const ObjectAttr<State>& a : attrs)
        if (!a.own_descriptor)
            add_getset(cls, {a.name, detail::get_object<State>, a.writable ? detail::set_object<State> : nullptr,
                             nullptr, const_cast<ObjectAttr<State>*>(&a)});
}

template <class State>
void install_counters(pybind11::handle cls, std::span<const CounterAttr<State>> attrs) {
    for (const CounterAttr<State>& a : attrs)
        add_getset(cls, {a.name, detail::get_counter<State>, detail::set_counter<State>, nullptr,
                         const_cast<CounterAttr<State>*>(&a)});
}

template <class State>
void install_flags(pybind11::handle cls, std::span<const FlagAttr<State>> attrs) {
    for (const FlagAttr<State>& a : attrs)
        add_getset(
            cls, {a.name, detail::get_flag<State>, detail::set_flag<State>, nullptr, const_cast<FlagAttr<State>*>(&a)});
}

}  // namespace fxlink::attributes
