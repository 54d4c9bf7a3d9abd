// Field dicts: a CTP structure object as a dict of its capitalised attributes,
// keys in ascending code-point order. The sorted field names of each
// structure type are found once and cached.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace fxlink::records {

// New reference: the field dict of `structure`, None for None, nullptr with
// an error set on failure. Needs the GIL.
PyObject* field_dict(PyObject* structure);

// Borrowed: the cached sorted tuple of field names (interned texts) of the
// structure's type, nullptr with an error set on failure.
PyObject* field_names(PyObject* structure);

}  // namespace fxlink::records
