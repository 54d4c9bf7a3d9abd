// The callback adapter: a CTP callback's arguments as one ResponseRecord
// {rsp, pRspInfo, nRequestID, bIsLast, reqfunc, kw} on the input channel of
// the thread that handles it. Runs on the CTP library's thread: no lock, no
// output, one put on an unbounded channel.
#pragma once

#include <pybind11/pybind11.h>

#include "foundation/method_table.h"
#include "trader/session/session_state.h"

namespace fxlink::trader {

// Which reader a callback's records go to.
enum class Route { Orders, Trades, Responses };

// The callback names whose records go to the order-return reader: the live
// session's eight (order returns, order errors, instrument status, the
// insert and cancel answers and the combination actions), or the backtest
// session's four (order returns, order errors, instrument status).
enum class OrderSide { Live, Backtest };

// The route of a callback name, compared exactly: the order-side names,
// OnRtnTrade, and every other name.
Route route_of(PyObject* callback_name, OrderSide order_side = OrderSide::Live);

// The three reader channels of a session (borrowed).
struct ResponseChannels {
    PyObject* orders;     // _OnRtnOrderqueue
    PyObject* trades;     // _OnRtnTradequeue
    PyObject* responses;  // _sendOnRspqueue
};

// Builds the record and puts it on the channel of `route`. `rsp` and
// `prspinfo` are CTP structures or None; the other four are stored as given.
// 0, or -1 with a Python error set.
int forward_record(const ResponseChannels& channels, Route route, PyObject* rsp, PyObject* prspinfo,
                   PyObject* nRequestID, PyObject* bIsLast, PyObject* reqfunc, PyObject* kw);
int forward_record(TraderSession& st, Route route, PyObject* rsp, PyObject* prspinfo, PyObject* nRequestID,
                   PyObject* bIsLast, PyObject* reqfunc, PyObject* kw);

// to_dict(rsp, prspinfo, nRequestID, bIsLast, reqfunc, kw) of a session
// class, its arguments bound: forwards the record to `channels` by
// `order_side`. A new reference, or nullptr with a Python error set.
PyObject* to_dict_record(const ResponseChannels& channels, OrderSide order_side, methods::Args a);

// to_dict.
extern const methods::Table callback_adapter_methods;

}  // namespace fxlink::trader
