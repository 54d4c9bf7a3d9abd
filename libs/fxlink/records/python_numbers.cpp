#include "records/python_numbers.h"

#include <cmath>

#include "records/empty_levels.h"

namespace py = pybind11;

namespace fxlink::records::numbers {
namespace {

constexpr double kExactLimit = 9007199254740992.0;  // 2**53

py::object python_numbers_steal(PyObject* result) {
    if (result == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(result);
}

py::object make_float(double value) { return python_numbers_steal(PyFloat_FromDouble(value)); }

// Both as doubles when Python's operator would compute in floats: one of
// them a float, the other a float or an int that converts exactly.
bool float_pair(PyObject* a, PyObject* b, double& x, double& y) {
    if (!is_float(a) && !is_float(b)) return false;
    return exact_double(a, x) && exact_double(b, y);
}

bool python_numbers_compare(PyObject* a, PyObject* b, int op) {
    double x, y;
    if (exact_double(a, x) && exact_double(b, y)) {
        switch (op) {
            case Py_LE:
                return x <= y;
            case Py_LT:
                return x < y;
            case Py_EQ:
                return x == y;
            default:
                break;
        }
    }
    PyObject* result = PyObject_RichCompare(a, b, op);
    if (result == nullptr) throw py::error_already_set();
    const int t = PyObject_IsTrue(result);
    Py_DECREF(result);
    if (t < 0) throw py::error_already_set();
    return t == 1;
}

}  // namespace

bool exact_double(PyObject* value, double& out) {
    if (PyFloat_Check(value)) {
        out = PyFloat_AS_DOUBLE(value);
        return true;
    }
    if (!PyLong_Check(value) || PyBool_Check(value)) return false;
    int overflow = 0;
    const long long v = PyLong_AsLongLongAndOverflow(value, &overflow);
    if (v == -1 && PyErr_Occurred()) {
        PyErr_Clear();
        return false;
    }
    if (overflow != 0) return false;
    const double d = static_cast<double>(v);
    if (std::fabs(d) > kExactLimit) return false;
    out = d;
    return true;
}

py::object add(PyObject* a, PyObject* b) {
    double x, y;
    if (float_pair(a, b, x, y)) return make_float(x + y);
    return python_numbers_steal(PyNumber_Add(a, b));
}

py::object sub(PyObject* a, PyObject* b) {
    double x, y;
    if (float_pair(a, b, x, y)) return make_float(x - y);
    return python_numbers_steal(PyNumber_Subtract(a, b));
}

py::object mul(PyObject* a, PyObject* b) {
    double x, y;
    if (float_pair(a, b, x, y)) return make_float(x * y);
    return python_numbers_steal(PyNumber_Multiply(a, b));
}

py::object div(PyObject* a, PyObject* b) {
    double x, y;
    // Ints that convert exactly divide as Python's correctly rounded int
    // division does; a zero divisor raises through the protocol.
    if (exact_double(a, x) && exact_double(b, y) && y != 0.0) return make_float(x / y);
    return python_numbers_steal(PyNumber_TrueDivide(a, b));
}

bool less_equal(PyObject* a, PyObject* b) { return python_numbers_compare(a, b, Py_LE); }
bool less(PyObject* a, PyObject* b) { return python_numbers_compare(a, b, Py_LT); }
bool equal(PyObject* a, PyObject* b) { return python_numbers_compare(a, b, Py_EQ); }

bool truth(PyObject* value) {
    const int t = PyObject_IsTrue(value);
    if (t < 0) throw py::error_already_set();
    return t == 1;
}

PyObject* nan() { return nan_value(); }

PyObject* zero_float() {
    static PyObject* zero = PyFloat_FromDouble(0.0);  // kept for the life of the process
    return zero;
}

double double_item(PyObject* mapping, PyObject* key) {
    PyObject* value = PyObject_GetItem(mapping, key);
    if (value == nullptr) throw py::error_already_set();
    const double number = PyFloat_AsDouble(value);
    Py_DECREF(value);
    if (number == -1.0 && PyErr_Occurred()) throw py::error_already_set();
    return number;
}

}  // namespace fxlink::records::numbers
