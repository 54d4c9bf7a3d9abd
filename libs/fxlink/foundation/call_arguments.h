// Binding of the arguments of a fast call (METH_FASTCALL | METH_KEYWORDS) to
// named parameters, as Python binds a def's arguments: the one argument
// binder of every native method that takes keywords.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace fxlink::arguments {

struct Parameters {
    const char* function;      // name shown in TypeErrors
    const char* const* names;  // parameter names, in positional order
    Py_ssize_t count;          // number of names
    Py_ssize_t required;       // the first `required` parameters have no default
    bool ignore_unknown;       // further keyword arguments are accepted and dropped
};

// Fills out[0..count) with borrowed references, nullptr for a parameter not
// given. Returns false with a TypeError set when the call does not fit.
bool bind(const Parameters& params, PyObject* const* args, size_t nargsf, PyObject* kwnames, PyObject** out);

}  // namespace fxlink::arguments
