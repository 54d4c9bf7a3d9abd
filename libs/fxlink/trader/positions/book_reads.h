// Single reads of the session's books, each safe against the threads that
// change them: the lookup is made under data_lock (re-entrant) and a strong
// reference is kept, so the value stays usable after the lock is released.
#pragma once

#include <pybind11/pybind11.h>

#include <vector>

#include "trader/session/session_state.h"

namespace fxlink::trader::positions {

// book.get(key) as a strong reference (empty when absent), without a lock.
// `book` is a dict.
pybind11::object entry_of(PyObject* book, PyObject* key);

// The same under data_lock.
pybind11::object locked_entry(TraderSession& st, const pybind11::object& book, PyObject* key);

// key in book, under data_lock.
bool locked_contains(TraderSession& st, const pybind11::object& book, PyObject* key);

// The leg details of _PositionCombineDetailDict booked under
// `combination_id` whose leg position detail is in _PositionDetailDict, in
// the book's order; deep copies of them when `copies`. Takes data_lock.
std::vector<pybind11::object> twinned_leg_details(TraderSession& st, PyObject* combination_id, bool copies);

}  // namespace fxlink::trader::positions
