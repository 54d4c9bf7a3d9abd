/*
 * Sorts exchanges and instruments by their text alone, without session state: the two tests answer
 * false for a value that is not str, while leg_list raises TypeError for one.
 */
#include "trader/rates/instrument_kinds.h"

#include "records/keys/instruments.h"

namespace py = pybind11;

namespace fxlink::trader::rates {
namespace {

// Identity is tried first, so an interned key matches itself without a character comparison.
bool same_text(PyObject* value, PyObject* text) {
    if (value == text) return true;
    if (!PyUnicode_Check(value)) return false;
    return PyUnicode_Compare(value, text) == 0;
}

void require_text(PyObject* instrument_id) {
    if (PyUnicode_Check(instrument_id)) return;
    PyErr_Format(PyExc_TypeError, "instrument id must be str, not %.100s", Py_TYPE(instrument_id)->tp_name);
    throw py::error_already_set();
}

}  // namespace

bool keeps_today_apart(PyObject* exchange_id) {
    return same_text(exchange_id, keys::SHFE) || same_text(exchange_id, keys::INE);
}

bool is_combination_id(PyObject* instrument_id) {
    if (!PyUnicode_Check(instrument_id)) return false;
    return PyUnicode_FindChar(instrument_id, '&', 0, PyUnicode_GET_LENGTH(instrument_id), 1) >= 0;
}

std::vector<py::object> leg_list(PyObject* instrument_id) {
    require_text(instrument_id);
    const Py_ssize_t length = PyUnicode_GET_LENGTH(instrument_id);
    const Py_ssize_t blank = PyUnicode_FindChar(instrument_id, ' ', 0, length, -1);
    if (blank == -2) throw py::error_already_set();
    std::vector<py::object> legs;
    // With no blank FindChar gives -1, so start is 0 and the whole id is split. In "SPD
    // m2405&m2409" the blank is at 3 and the "&" at 9, so the legs are [4, 9) and [10, 15): m2405
    // and m2409.
    Py_ssize_t start = blank + 1;
    while (true) {
        Py_ssize_t amp = PyUnicode_FindChar(instrument_id, '&', start, length, 1);
        if (amp == -2) throw py::error_already_set();
        const Py_ssize_t end = amp < 0 ? length : amp;
        PyObject* leg = PyUnicode_Substring(instrument_id, start, end);
        if (leg == nullptr) throw py::error_already_set();
        legs.push_back(py::reinterpret_steal<py::object>(leg));
        // Tested after the push, so the last piece is kept and the list holds at least one leg.
        if (amp < 0) break;
        start = amp + 1;
    }
    return legs;
}

}  // namespace fxlink::trader::rates
