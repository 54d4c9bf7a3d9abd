// Rules that go by the exchange. "SHFE" and "INE" (the Shanghai Futures
// Exchange and its International Energy Exchange) keep a position's lots
// opened today apart from earlier ones: a close names which it takes
// ("CloseToday" or "Close"), is checked and frozen against those lots only
// and is charged its own rate; on the other exchanges a close takes any lot
// of its side. The order-to-trade ratio of orders without fills also counts
// those two exchanges apart from the others.
#pragma once

#include <pybind11/pybind11.h>

#include "records/keys/instruments.h"

namespace fxlink::records {

// True when the exchange id is the text "SHFE" or "INE" (a str subclass is
// compared as its text; any other value is no such id). Sets no error.
// Inline: the frozen funds ask it of every alive order.
inline bool in_shfe_group(PyObject* exchange_id) {
    if (exchange_id == keys::SHFE || exchange_id == keys::INE) return true;
    return exchange_id != nullptr && PyUnicode_Check(exchange_id) &&
           (PyUnicode_Compare(exchange_id, keys::SHFE) == 0 || PyUnicode_Compare(exchange_id, keys::INE) == 0);
}

// Their ids, in a new list, for a frame's filter (`is_in`).
pybind11::list shfe_group_ids();

// Whether the exchange keeps today's lots apart from earlier ones.
inline bool keeps_today_apart(PyObject* exchange_id) { return in_shfe_group(exchange_id); }

}  // namespace fxlink::records
