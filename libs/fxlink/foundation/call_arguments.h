// Binding of the arguments of a fast call (METH_FASTCALL | METH_KEYWORDS) to
// named parameters, as Python binds a def's arguments: the one argument
// binder of every native method and function of the module.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>
#include <pybind11/pybind11.h>

#include <vector>

namespace fxlink::arguments {

// How a call that does not fit is told.
enum class Wording : unsigned char {
    def,          // as a Python def: "f() takes from 1 to 2 positional arguments but 4 were given"
    constructor,  // the session constructors' own: "TraderApi() missing required argument 'UserID' (pos 2)"
};

// What a call that leaves out a parameter with a default passes for it.
enum class Fill : unsigned char {
    object,    // the default object itself
    new_dict,  // a new empty dict for each call
    absent,    // nullptr: the body tells "left out" from any value given
};

// The parameters of one method or function, made once when it is installed
// (their objects live as long as the module).
struct Signature {
    const char* name = nullptr;       // shown in TypeErrors, without the class
    std::vector<PyObject*> names;     // interned parameter names, in positional order
    std::vector<PyObject*> defaults;  // the defaults of names[required..], as the signature shows them
    std::vector<Fill> fills;          // per default: what a call that leaves it out passes
    Py_ssize_t required = 0;          // the first `required` parameters have no default
    bool star_args = false;           // further positionals are collected in a tuple (*args)
    bool star_kwargs = false;         // further keywords are collected in a dict (**kwargs)
    bool drop_kwargs = false;         // further keywords are accepted and dropped
    Py_ssize_t self_count = 0;        // 1 for a method: its self counts in a def's positional figures
    Wording wording = Wording::def;

    Py_ssize_t count() const { return static_cast<Py_ssize_t>(names.size()); }

    // True when a call of every parameter by position, and nothing else,
    // binds as it stands: its arguments are the bound ones.
    bool binds_as_given(Py_ssize_t nargsf, PyObject* kwnames) const {
        return kwnames == nullptr && !star_args && !star_kwargs && PyVectorcall_NARGS(nargsf) == count();
    }
};

// The arguments of one call: one per parameter, in order (borrowed; a
// parameter the caller left out holds its fill), then the *args tuple and
// the **kwargs dict where the signature has them (owned here).
class Bound {
public:
    static constexpr Py_ssize_t kCapacity = 32;

    Bound() = default;
    Bound(const Bound&) = delete;
    Bound& operator=(const Bound&) = delete;

    PyObject* const* values() const { return values_; }

private:
    friend bool bind(const Signature&, PyObject* const*, Py_ssize_t, PyObject*, Bound&);
    bool own(PyObject* value) {
        if (value == nullptr) return false;
        owned_.push_back(pybind11::reinterpret_steal<pybind11::object>(value));
        return true;
    }
    PyObject* values_[kCapacity];
    std::vector<pybind11::object> owned_;  // rarely any: only a call that makes a tuple or dict allocates
};

// Binds the call's arguments to `sig`. Returns false with a TypeError set
// when the call does not fit (or another error when collecting fails).
bool bind(const Signature& sig, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames, Bound& out);

}  // namespace fxlink::arguments
