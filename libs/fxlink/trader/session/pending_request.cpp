/*
 * Checks a queued item's shape before splitting it.
 */
#include "trader/session/pending_request.h"

namespace py = pybind11;

namespace fxlink::trader {

PendingRequest unpack_pending(PyObject* item) {
    if (!PySequence_Check(item) || PySequence_Size(item) != 4) {
        // PySequence_Size may have failed with its own error set; clearing it lets every bad shape
        // raise the same TypeError.
        PyErr_Clear();
        PyErr_SetString(PyExc_TypeError, "a PendingRequest has four elements");
        throw py::error_already_set();
    }
    py::sequence parts = py::reinterpret_borrow<py::sequence>(item);
    return {parts[0], parts[1], parts[2], parts[3]};
}

}  // namespace fxlink::trader
