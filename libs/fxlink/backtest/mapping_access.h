// Reading and writing keys of the backtest's records (dicts, and the Account
// record object, which is a mapping) through the mapping protocol, with
// Python's errors raised as pybind11::error_already_set.
#pragma once

#include <pybind11/pybind11.h>

#include "foundation/values.h"
#include "records/record_fields.h"

namespace fxlink::backtest {

// mapping[key]; KeyError when it is missing.
inline pybind11::object item(pybind11::handle mapping, PyObject* key) { return values::item(mapping, key); }

// mapping[key] = value.
inline void set_item(pybind11::handle mapping, PyObject* key, pybind11::handle value) {
    if (PyObject_SetItem(mapping.ptr(), key, value.ptr()) < 0) throw pybind11::error_already_set();
}

// key in container.
inline bool holds(pybind11::handle container, PyObject* key) {
    const int has = PySequence_Contains(container.ptr(), key);
    if (has < 0) throw pybind11::error_already_set();
    return has == 1;
}

// What reads and writes of `record`'s keys go through: its field dict when
// records::record_fields sees through it, else the record itself. Take it
// once per use and write no other key of the record in between.
inline pybind11::handle fields_of(pybind11::handle record) {
    PyObject* fields = records::record_fields(record.ptr());
    return fields != nullptr ? pybind11::handle(fields) : record;
}

// dict.get(key) as a borrowed reference, nullptr when absent.
inline PyObject* dict_get(pybind11::handle dict, PyObject* key) {
    PyObject* value = PyDict_GetItemWithError(dict.ptr(), key);
    if (value == nullptr && PyErr_Occurred()) throw pybind11::error_already_set();
    return value;
}

}  // namespace fxlink::backtest
