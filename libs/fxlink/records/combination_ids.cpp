/*
 * Cuts instrument ids into legs with CPython string calls, so callers must hold the GIL; a Python
 * error set on the way leaves as a C++ exception.
 */
#include "records/combination_ids.h"

namespace py = pybind11;

namespace fxlink::records {
namespace {

void require_text(PyObject* instrument_id) {
    if (PyUnicode_Check(instrument_id)) return;
    PyErr_Format(PyExc_TypeError, "instrument id must be str, not %.100s", Py_TYPE(instrument_id)->tp_name);
    throw py::error_already_set();
}

// Where the leg part starts: after the id's last blank.
Py_ssize_t leg_part_start(PyObject* instrument_id) {
    // Searches backwards: -1 (no blank) becomes start 0 through the +1 below, while -2 means a
    // Python error is set.
    const Py_ssize_t blank = PyUnicode_FindChar(instrument_id, ' ', 0, PyUnicode_GET_LENGTH(instrument_id), -1);
    if (blank == -2) throw py::error_already_set();
    return blank + 1;
}

py::str substring(PyObject* text, Py_ssize_t start, Py_ssize_t end) {
    PyObject* piece = PyUnicode_Substring(text, start, end);
    if (piece == nullptr) throw py::error_already_set();
    // The piece is a new reference, so it is stolen; borrowing it would leak.
    return py::reinterpret_steal<py::str>(piece);
}

}  // namespace

py::str combination_leg_part(PyObject* instrument_id) {
    require_text(instrument_id);
    return substring(instrument_id, leg_part_start(instrument_id), PyUnicode_GET_LENGTH(instrument_id));
}

std::vector<py::object> leg_list(PyObject* instrument_id) {
    require_text(instrument_id);
    const Py_ssize_t length = PyUnicode_GET_LENGTH(instrument_id);
    std::vector<py::object> legs;
    Py_ssize_t start = leg_part_start(instrument_id);
    while (true) {
        // "SP m2501&m2505" gives 3 to 8, then 9 to 14, where no "&" is left. A trailing "&" adds
        // an empty last leg.
        const Py_ssize_t amp = PyUnicode_FindChar(instrument_id, '&', start, length, 1);
        if (amp == -2) throw py::error_already_set();
        const Py_ssize_t end = amp < 0 ? length : amp;
        legs.push_back(substring(instrument_id, start, end));
        if (amp < 0) break;
        start = amp + 1;
    }
    return legs;
}

std::optional<std::pair<py::str, py::str>> combination_legs(PyObject* instrument_id) {
    // Tested here because leg_list would throw TypeError.
    if (!PyUnicode_Check(instrument_id)) return std::nullopt;
    std::vector<py::object> legs = leg_list(instrument_id);
    if (legs.size() != 2) return std::nullopt;
    // release() empties the vector's handles, so each reference moves into the pair and is dropped
    // once.
    return std::make_pair(py::reinterpret_steal<py::str>(legs[0].release()),
                          py::reinterpret_steal<py::str>(legs[1].release()));
}

}  // namespace fxlink::records
