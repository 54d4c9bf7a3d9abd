#include "records/gc_untrack.h"

#include "records/keys/positions.h"

namespace fxlink::records {
namespace {

// A value the collector need not follow: no container, or one it already
// leaves out (a tuple or dict of plain values, once it has looked at it).
bool plain(PyObject* value) { return !PyObject_IS_GC(value) || !PyObject_GC_IsTracked(value); }

bool plain_dict(PyObject* dict) {
    if (!PyDict_CheckExact(dict)) return false;
    PyObject *key, *value;
    Py_ssize_t pos = 0;
    while (PyDict_Next(dict, &pos, &key, &value))
        if (!plain(key) || !plain(value)) return false;
    return true;
}

// A trades_list: a list of trade records of plain values.
bool plain_trades(PyObject* list) {
    if (!PyList_CheckExact(list)) return false;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(list); ++i) {
        PyObject* item = PyList_GET_ITEM(list, i);
        if (!plain(item) && !plain_dict(item)) return false;
    }
    return true;
}

}  // namespace

void untrack_plain_record(PyObject* record) {
    if (!PyDict_CheckExact(record) || !PyObject_GC_IsTracked(record)) return;
    PyObject* trades = nullptr;
    PyObject *key, *value;
    Py_ssize_t pos = 0;
    while (PyDict_Next(record, &pos, &key, &value)) {
        if (!PyUnicode_CheckExact(key)) return;
        if (plain(value)) continue;
        if (trades == nullptr && (key == keys::trades_list || PyUnicode_Compare(key, keys::trades_list) == 0) &&
            plain_trades(value)) {
            trades = value;
            continue;
        }
        return;
    }
    if (trades != nullptr) {
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(trades); ++i) {
            PyObject* item = PyList_GET_ITEM(trades, i);
            if (PyObject_IS_GC(item)) PyObject_GC_UnTrack(item);
        }
        PyObject_GC_UnTrack(trades);
    }
    PyObject_GC_UnTrack(record);
}

}  // namespace fxlink::records
