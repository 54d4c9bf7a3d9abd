#include "foundation/call_arguments.h"

namespace fxlink::arguments {

bool bind(const Parameters& params, PyObject* const* args, size_t nargsf, PyObject* kwnames, PyObject** out) {
    const Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
    for (Py_ssize_t i = 0; i < params.count; ++i) out[i] = nullptr;
    if (nargs > params.count) {
        PyErr_Format(PyExc_TypeError, "%s() takes at most %zd positional arguments (%zd given)", params.function,
                     params.count, nargs);
        return false;
    }
    for (Py_ssize_t i = 0; i < nargs; ++i) out[i] = args[i];
    const Py_ssize_t nkw = kwnames == nullptr ? 0 : PyTuple_GET_SIZE(kwnames);
    for (Py_ssize_t k = 0; k < nkw; ++k) {
        PyObject* name = PyTuple_GET_ITEM(kwnames, k);
        Py_ssize_t index = -1;
        for (Py_ssize_t i = 0; i < params.count; ++i) {
            if (PyUnicode_CompareWithASCIIString(name, params.names[i]) == 0) {
                index = i;
                break;
            }
        }
        if (index < 0) {
            if (params.ignore_unknown) continue;
            PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'", params.function, name);
            return false;
        }
        if (out[index] != nullptr) {
            PyErr_Format(PyExc_TypeError, "%s() got multiple values for argument '%s'", params.function,
                         params.names[index]);
            return false;
        }
        out[index] = args[nargs + k];
    }
    for (Py_ssize_t i = 0; i < params.required; ++i) {
        if (out[i] == nullptr) {
            PyErr_Format(PyExc_TypeError, "%s() missing required argument '%s' (pos %zd)", params.function,
                         params.names[i], i + 1);
            return false;
        }
    }
    return true;
}

}  // namespace fxlink::arguments
