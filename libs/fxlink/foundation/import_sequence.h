// What importing the module does: the import-path rule, the host imports,
// the CTP bindings, the disclaimer, the tables, the functions and the classes.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace fxlink::importing {

// Runs the import sequence on the module object. 0, or -1 with an error set.
int run(PyObject* module);

}  // namespace fxlink::importing
