// The rate getters of TraderApi (get_symbol_marginrate, get_symbol_commission,
// get_option_marginrate, get_option_commission): each answers from its group
// of the rate cache in the instrument's record of _ProductPropertyDict, and
// when the group is not cached and `block` allows, makes one blocking query
// and keeps the answer there.
//
// A blocking query is never made on the response processor nor while the
// caller holds data_lock: the getters take the lock only around the cache
// test, the cached read and each merge. When the broker answers with an error
// or empty, the zero defaults are cached (later calls answer from the cache);
// when it does not answer at all (refused send, answer wait ran out,
// disconnection, shutdown) or the result does not come in time, the defaults
// are returned uncached, so the next blocking call queries again.
#pragma once

#include <pybind11/pybind11.h>

#include "foundation/method_table.h"

namespace fxlink::trader::rates {

// MarginRates: the four margin rates, then LongMarginRatio/ShortMarginRatio.
// KeyError for an instrument the table lacks; errors of the request builder
// reach the caller. `self` is the TraderApi instance.
pybind11::dict symbol_margin_rates(PyObject* self, PyObject* instrument_id, bool block);

// CommissionRates: the six commission rates.
pybind11::dict symbol_commission_rates(PyObject* self, PyObject* instrument_id, bool block);

// The option form of MarginRates: the five option costs, then the six
// MarginRates keys, always 0. The price, underlying price and hedge flag go
// into the query unchanged when one is made.
pybind11::dict option_margin_rates(PyObject* self, PyObject* instrument_id, PyObject* input_price,
                                   PyObject* underlying_price, PyObject* hedge_flag, bool block);

// The option form of CommissionRates: the six rates and the two exercise rates.
pybind11::dict option_commission_rates(PyObject* self, PyObject* instrument_id, bool block);

// The commission rates of an instrument: the option form for an option
// (OptionsType "1"/"2"/1/2 in `record`), the futures form otherwise.
pybind11::dict commission_rates_for(PyObject* self, PyObject* instrument_id, PyObject* record, bool block);

// Rows of the four getters (TraderApi).
extern const methods::Table rate_query_methods;

}  // namespace fxlink::trader::rates
