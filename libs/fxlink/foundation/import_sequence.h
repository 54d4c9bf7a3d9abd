// What importing the module does: the import-path rule, the host imports,
// the CTP bindings, the disclaimer, the tables, the functions and the classes.
#pragma once

#include <pybind11/pybind11.h>

namespace fxlink::importing {

// Binds the session classes in the module (their last step): the areas above
// the foundation define them.
using ClassDefiner = void (*)(pybind11::module_& module);

// Runs the import sequence on the module object. 0, or -1 with an error set.
int run(PyObject* module, ClassDefiner define_session_classes);

}  // namespace fxlink::importing
