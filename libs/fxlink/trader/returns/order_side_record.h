// One order-side ResponseRecord as the order-return processor reads it, and
// the small tests its handlers share.
#pragma once

#include <pybind11/pybind11.h>

#include <string>

#include "trader/session/session_state.h"

namespace fxlink::trader::returns {

// The six keys of the record, borrowed from it (which the processor holds).
struct OrderSideRecord {
    PyObject* record;
    PyObject* rsp;         // the callback's main structure as a dict, or None
    PyObject* info;        // pRspInfo: the error information, or None
    PyObject* request_id;  // nRequestID
    PyObject* last;        // bIsLast (not used)
    PyObject* name;        // reqfunc: the callback's name
    PyObject* kw;          // {reqfunc, reqoper}
};

// Reads the six keys by plain key access: KeyError (or TypeError for an item
// that is no dict) raises pybind11::error_already_set.
OrderSideRecord read_record(PyObject* item);

// True when `name` (a record's callback or request name) is `key`, an
// interned name, or a text equal to it.
bool same_name(PyObject* name, PyObject* key);

// True when `rsp` is a dict with fields (not None, not empty).
bool has_fields(PyObject* rsp);

// The ErrorMsg of the error information (borrowed), or nullptr when the
// record carries none (no dict, or no ErrorMsg).
PyObject* error_message(const OrderSideRecord& r);

// Pushes {"order": {order_id: record}, "return": True} (a deep copy, taken
// under data_lock).
void push_order(TraderSession& st, PyObject* order_id, PyObject* record);

// Logs (printed and written) that a record was dropped, and why.
void log_dropped(TraderSession& st, PyObject* item, const std::string& reason);

}  // namespace fxlink::trader::returns
