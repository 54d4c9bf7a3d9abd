/*
 * Computes the average traded price with Python's own number operations, so the operands' types
 * decide the result type, and counts the decimals of a price tick from its text. Both functions
 * keep the C API's error convention, nullptr or -1 with a Python error set, and need the GIL.
 */
#include "records/quote_fields.h"

#include <pybind11/pybind11.h>

#include <algorithm>
#include <cmath>
#include <string>

namespace py = pybind11;

namespace fxlink::records {
namespace {

// -1 on error, else the truth of `value`.
int truth_or_error(PyObject* value) { return value == Py_None ? 0 : PyObject_IsTrue(value); }

PyObject* nan() { return PyFloat_FromDouble(NAN); }

long decimals_in(const std::string& text) {
    const std::size_t point = text.find('.');
    if (point == std::string::npos) return 0;
    const std::size_t next = text.find('.', point + 1);
    // For "0.25" the size is 4 and the point is at 1, so 4 - 1 - 1 gives 2 decimals.
    return static_cast<long>((next == std::string::npos ? text.size() : next) - point - 1);
}

}  // namespace

PyObject* average_price(PyObject* volume, PyObject* turnover, PyObject* multiple) {
    // Tested before any arithmetic, so None or zero gives NaN instead of a TypeError or
    // ZeroDivisionError from the division.
    for (PyObject* value : {volume, turnover}) {
        const int t = truth_or_error(value);
        if (t < 0) return nullptr;
        if (t == 0) return nan();
    }
    if (multiple != nullptr) {
        const int t = truth_or_error(multiple);
        if (t < 0) return nullptr;
        if (t == 0) return nan();
    }
    auto per_lot = py::reinterpret_steal<py::object>(PyNumber_TrueDivide(turnover, volume));
    // After a failed division per_lot is empty, and releasing it returns nullptr with the error
    // still set.
    if (!per_lot || multiple == nullptr) return per_lot.release().ptr();
    return PyNumber_TrueDivide(per_lot.ptr(), multiple);
}

long price_decimals(PyObject* tick, TickText form) {
    if (form == TickText::AsGiven) {
        auto text = py::reinterpret_steal<py::object>(PyObject_Str(tick));
        if (!text) return -1;
        Py_ssize_t size = 0;
        const char* utf8 = PyUnicode_AsUTF8AndSize(text.ptr(), &size);
        if (utf8 == nullptr) return -1;
        return decimals_in(std::string(utf8, static_cast<std::size_t>(size)));
    }
    const double value = PyFloat_AsDouble(tick);
    // -1.0 is also a valid conversion result, so only a pending error tells failure apart.
    if (value == -1.0 && PyErr_Occurred()) {
        PyErr_Clear();
        return 0;
    }
    if (!std::isfinite(value)) return 0;
    char* text = PyOS_double_to_string(value, 'r', 0, Py_DTSF_ADD_DOT_0, nullptr);
    if (text == nullptr) return -1;
    std::string s(text);
    PyMem_Free(text);
    long exponent = 0;
    const std::size_t e = s.find('e');
    if (e != std::string::npos) {
        exponent = std::stol(s.substr(e + 1));
        s = s.substr(0, e);
    }
    // 2.5e-07 has one mantissa decimal and exponent -7, giving 1 + 7 = 8; 1e+16 would give -16 and
    // is held at 0.
    return std::max(0L, decimals_in(s) - exponent);
}

}  // namespace fxlink::records
