/*
 * Tells a failed answer from a successful one by its ErrorID.
 */
#include "records/error_info.h"

#include <pybind11/pybind11.h>

#include "records/keys/orders.h"

namespace py = pybind11;

namespace fxlink::records {

bool is_error_info(PyObject* info) {
    if (info == nullptr || !PyDict_Check(info) || PyDict_GET_SIZE(info) == 0) return false;
    PyObject* id = PyDict_GetItemWithError(info, keys::ErrorID);
    if (id == nullptr) {
        if (PyErr_Occurred()) throw py::error_already_set();
        return false;
    }
    py::int_ zero(0);
    // Python equality decides: 0.0 passes as success like 0, while the text "0" or None is unequal
    // and counts as an error.
    int same = PyObject_RichCompareBool(id, zero.ptr(), Py_EQ);
    if (same < 0) throw py::error_already_set();
    return same == 0;
}

}  // namespace fxlink::records
