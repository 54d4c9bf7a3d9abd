// CTP's one-character codes in an order record, and the groups of order
// states that the lookups and the statistics select by. Each test is true
// only for a text equal to the code; any other value (a missing field, a
// number, a longer text) is none of them. Never raises.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace fxlink::trader::orders {

// value == the one-character text `code`.
bool is_code(PyObject* value, char code);

// Alive: "1" (partly traded, queueing), "3" (untraded, queueing), "a" (sent,
// not yet reported by CTP).
bool is_alive_status(PyObject* status);

// Finished: "0" (all traded), "2" (partly traded, no longer queueing), "4"
// (untraded, no longer queueing), "5" (cancelled).
bool is_finished_status(PyObject* status);

// Finished with volume left: "2", "4", "5".
bool ended_with_volume_left(PyObject* status);

}  // namespace fxlink::trader::orders
