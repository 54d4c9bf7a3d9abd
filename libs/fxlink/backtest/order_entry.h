// Backtest order entry: insert_order checks an order and, when every check
// passes, fills it at once in full (fill_booking.cpp). The whole call holds
// data_lock; its pushes are put after the lock is released.
#pragma once

#include <pybind11/pybind11.h>

#include "backtest/answer_routing.h"
#include "backtest/session_state.h"
#include "foundation/method_table.h"

namespace fxlink::backtest {

// An order that has passed its checks.
struct CheckedOrder {
    pybind11::object request;           // the caller's request map
    pybind11::object instrument_id;     // the request's own instrument (a combination id too)
    pybind11::object exchange_id;       // the request's ExchangeID, copied into the records
    pybind11::object direction;         // "Buy" or "Sell"
    pybind11::object offset;            // "Open", "Close" or "CloseToday"
    pybind11::object volume;            // a positive int
    pybind11::object price;             // the fill price: the limit price, else the check price
    pybind11::object commission_rates;  // of the last instrument checked (a combination's leg 2)
    pybind11::object trading_day;       // of the signal quote
    pybind11::object ctp_datetime;      // of the signal quote
    long long order_ref = 0, request_id = 0;
};

// Books the fill: order, trade, position, account, result row (and chart
// point), the four pushes added to `pushes` and the two SaveTriggers.
// Returns {order_id: the OrderRecord}. Call with data_lock held.
pybind11::dict book_fill(BacktestSession& st, const CheckedOrder& order, PushBatch& pushes);

// insert_order.
extern const methods::Table order_entry_methods;

}  // namespace fxlink::backtest
