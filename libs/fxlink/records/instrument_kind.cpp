#include "records/instrument_kind.h"

#include <pybind11/pybind11.h>

#include "records/keys.h"

namespace py = pybind11;

namespace fxlink::records {

bool is_option(PyObject* instrument) {
    PyObject* type = PyDict_GetItemWithError(instrument, keys::OptionsType);
    if (type == nullptr) {
        if (PyErr_Occurred()) throw py::error_already_set();
        return false;
    }
    if (PyUnicode_Check(type))
        return PyUnicode_CompareWithASCIIString(type, "1") == 0 || PyUnicode_CompareWithASCIIString(type, "2") == 0;
    if (PyLong_Check(type) && !PyBool_Check(type)) {
        int overflow = 0;
        const long long code = PyLong_AsLongLongAndOverflow(type, &overflow);
        if (code == -1 && PyErr_Occurred()) throw py::error_already_set();
        return overflow == 0 && (code == 1 || code == 2);
    }
    return false;
}

}  // namespace fxlink::records
