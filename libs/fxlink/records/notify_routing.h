// What every session's ReqBack shares: finding a reply channel in the
// client's Notify mapping and putting a deep copy of a message on it.
#pragma once

#include <pybind11/pybind11.h>

namespace fxlink::records {

// Notify[key], or an empty object when Notify has no such key. Raises
// pybind11::error_already_set for any other failure of the lookup.
pybind11::object notify_channel(pybind11::handle notify, PyObject* key);

// Puts a deep copy of `data` on `channel`: the copy is taken while `lock`
// (the session's re-entrant data_lock, under which books change) is held,
// the put is made after it is released. Raises pybind11::error_already_set.
void put_copy(pybind11::handle lock, pybind11::handle channel, PyObject* data);

// The same for the PushMessage {kind: payload, "return": True}, without
// making that message first: the copy put is {kind: a deep copy of payload,
// "return": True}.
void put_push_copy(pybind11::handle lock, pybind11::handle channel, PyObject* kind, PyObject* payload);

// The line logged, once per session, when a quote push is dropped because
// Notify holds rtn_queue but no quote_queue: the date-time and this text.
extern const char kQuoteDropText[];

}  // namespace fxlink::records
