// Deep copies of payloads pushed to clients: a native copy of dicts, lists
// and tuples whose leaves are immutable scalars, copy.deepcopy otherwise.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>
#include <pybind11/pybind11.h>

namespace fxlink::records {

// New reference, or nullptr with an error set. Needs the GIL.
PyObject* deep_copy(PyObject* obj);

// The same as an owned object; raises pybind11::error_already_set.
pybind11::object deep_copied(PyObject* obj);

// True when `obj` is an exact dict whose keys and values are all immutable
// scalars (which a deep copy shares): such a dict that nobody else holds is
// its own deep copy.
bool is_flat_dict(PyObject* obj);

}  // namespace fxlink::records
