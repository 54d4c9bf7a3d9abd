// What the checks of one insert_order read: the caller's request, the
// instrument's record and quote, and the values step 4 of the placement
// reads from them.
#pragma once

#include <pybind11/pybind11.h>

#include <utility>

#include "trader/session/session_state.h"

namespace fxlink::trader::orders {

struct OrderContext {
    OrderContext(PyObject* self_, TraderSession& st_, PyObject* request_, pybind11::object instrument_id_,
                 pybind11::object instrument_, pybind11::object quote_)
        : self(self_),
          st(st_),
          request(request_),
          instrument_id(std::move(instrument_id_)),
          instrument(std::move(instrument_)),
          quote(std::move(quote_)) {}

    PyObject* self;  // the TraderApi instance
    TraderSession& st;
    PyObject* request;  // the caller's OrderRequest dict
    pybind11::object instrument_id;
    pybind11::object instrument;  // its ProductPropertyRecord
    pybind11::object quote;       // a copy of its QuoteRecord

    // From the request.
    pybind11::object price;  // LimitPrice: None for a market order
    pybind11::object volume, direction, offset, advanced;
    bool avoid_self_trade = false;

    // From the instrument's record.
    pybind11::object tick, max_limit_volume, min_limit_volume, max_market_volume, min_market_volume, exchange_id;
    bool combination = false;  // ProductClass "3"
};

}  // namespace fxlink::trader::orders
