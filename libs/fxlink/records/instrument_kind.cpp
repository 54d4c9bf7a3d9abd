/*
 * Sorts OptionsType values into call, put or neither; each test comes down to code_is, which takes
 * a code as text or as an integer.
 */
#include "records/instrument_kind.h"

#include <pybind11/pybind11.h>

#include "records/keys/instruments.h"

namespace py = pybind11;

namespace fxlink::records {
namespace {

// value == text, or value is an int (not a bool) equal to number.
bool code_is(PyObject* value, const char* text, long long number) {
    // is_option passes nullptr on when the record lacks the key, which then counts as no option.
    if (value == nullptr) return false;
    if (PyUnicode_Check(value)) return PyUnicode_CompareWithASCIIString(value, text) == 0;
    // bool is a subclass of int, so without this check True would match 1, the call code.
    if (!PyLong_Check(value) || PyBool_Check(value)) return false;
    int overflow = 0;
    // An int too large for long long sets overflow instead of raising, and is refused below.
    const long long code = PyLong_AsLongLongAndOverflow(value, &overflow);
    if (code == -1 && PyErr_Occurred()) PyErr_Clear();
    return overflow == 0 && code == number;
}

}  // namespace

bool is_call_code(PyObject* options_type) { return code_is(options_type, "1", 1); }

bool is_put_code(PyObject* options_type) { return code_is(options_type, "2", 2); }

bool is_option_code(PyObject* options_type) { return is_call_code(options_type) || is_put_code(options_type); }

PyObject* option_class(PyObject* options_type) {
    if (is_call_code(options_type)) return keys::CALL;
    if (is_put_code(options_type)) return keys::PUT;
    return keys::FUTURE;
}

bool is_option(PyObject* instrument) {
    PyObject* type = PyDict_GetItemWithError(instrument, keys::OptionsType);
    if (type == nullptr && PyErr_Occurred()) throw py::error_already_set();
    return is_option_code(type);
}

}  // namespace fxlink::records
