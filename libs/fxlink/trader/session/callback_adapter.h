// The callback adapter: a CTP callback's arguments as one ResponseRecord
// {rsp, pRspInfo, nRequestID, bIsLast, reqfunc, kw} on the input channel of
// the thread that handles it. Runs on the CTP library's thread: no lock, no
// output, one put on an unbounded channel.
#pragma once

#include <pybind11/pybind11.h>

#include "trader/session/session_state.h"

namespace fxlink::trader {

// Which reader a callback's records go to.
enum class Route { Orders, Trades, Responses };

// The route of a callback name: the eight order-side names, OnRtnTrade, and
// every other name.
Route route_of(PyObject* callback_name);

// Builds the record and puts it on the channel of `route`. `rsp` and
// `prspinfo` are CTP structures or None; the other four are stored as given.
// 0, or -1 with a Python error set.
int forward_record(TraderSession& st, Route route, PyObject* rsp, PyObject* prspinfo, PyObject* nRequestID,
                   PyObject* bIsLast, PyObject* reqfunc, PyObject* kw);

// to_dict as a method of the class.
void install_callback_adapter(pybind11::handle cls);

}  // namespace fxlink::trader
