/*
 * Packs the arguments of a CTP callback into one six-key record dict and puts it on the channel of
 * the thread that reads it. route_of picks a route from the callback name, channel_of maps that
 * route to a channel, and forward_record converts the two structures, fills the record and puts
 * it. to_dict is the Python entry for the live session, while to_dict_record works on whichever
 * channels it is given. Nothing is put unless the whole record was built.
 */
#include "trader/session/callback_adapter.h"

#include <pybind11/pybind11.h>

#include <iterator>

#include "foundation/cpython_private.h"
#include "foundation/owned.h"
#include "foundation/worker_loop.h"
#include "records/field_dict.h"
#include "records/keys/calls.h"
#include "records/keys/session.h"

namespace py = pybind11;

namespace fxlink::trader {
namespace {

// The live names; the backtest's are the first four.
PyObject* const* const kOrderSide[] = {
    &keys::OnRtnOrder,       &keys::OnErrRtnOrderAction, &keys::OnErrRtnOrderInsert,      &keys::OnRtnInstrumentStatus,
    &keys::OnRspOrderInsert, &keys::OnRspOrderAction,    &keys::OnErrRtnCombActionInsert, &keys::OnRtnCombAction,
};
// route_of compares only this many leading entries for a backtest, so the array's order matters:
// OnRspOrderInsert, at index 4, goes to Orders in a live session but to Responses in a backtest.
constexpr std::size_t kBacktestOrderSide = 4;

// The identity test spares the text comparison when both are the same object; PyUnicode_Compare
// needs str operands, which route_of checks first.
bool same_text(PyObject* name, PyObject* key) { return name == key || PyUnicode_Compare(name, key) == 0; }

PyObject* channel_of(const ResponseChannels& channels, Route route) {
    switch (route) {
        case Route::Orders:
            return channels.orders;
        case Route::Trades:
            return channels.trades;
        default:
            return channels.responses;
    }
}

// The pointers are borrowed, so the session must keep its three queues while the result is in use.
ResponseChannels channels_of(TraderSession& st) {
    return {st.OnRtnOrderqueue.ptr(), st.OnRtnTradequeue.ptr(), st.sendOnRspqueue.ptr()};
}

// to_dict(rsp, prspinfo, nRequestID, bIsLast, reqfunc, kw={'reqfunc': ''})
PyObject* to_dict(TraderSession& st, methods::Args a) { return to_dict_record(channels_of(st), OrderSide::Live, a); }

constexpr methods::Row kCallbackAdapterRows[] = {
    {"to_dict",
     methods::method<to_dict>,
     {methods::arg("rsp"), methods::arg("prspinfo"), methods::arg("nRequestID"), methods::arg("bIsLast"),
      methods::arg("reqfunc"), methods::opt("kw", methods::shared)},
     "Put a callback's structures as a ResponseRecord on the channel of its reader."},
};

}  // namespace

PyObject* to_dict_record(const ResponseChannels& channels, OrderSide order_side, methods::Args a) {
    if (forward_record(channels, route_of(a[4], order_side), a[0], a[1], a[2], a[3], a[4], a[5]) < 0) return nullptr;
    Py_RETURN_NONE;
}

Route route_of(PyObject* callback_name, OrderSide order_side) {
    // A name that is not a str cannot match, so it goes to Responses without raising an error.
    if (!PyUnicode_Check(callback_name)) return Route::Responses;
    const std::size_t names = order_side == OrderSide::Live ? std::size(kOrderSide) : kBacktestOrderSide;
    for (std::size_t i = 0; i < names; ++i)
        if (same_text(callback_name, *kOrderSide[i])) return Route::Orders;
    if (same_text(callback_name, keys::OnRtnTrade)) return Route::Trades;
    return Route::Responses;
}

int forward_record(TraderSession& st, Route route, PyObject* rsp, PyObject* prspinfo, PyObject* nRequestID,
                   PyObject* bIsLast, PyObject* reqfunc, PyObject* kw) {
    return forward_record(channels_of(st), route, rsp, prspinfo, nRequestID, bIsLast, reqfunc, kw);
}

int forward_record(const ResponseChannels& channels, Route route, PyObject* rsp, PyObject* prspinfo,
                   PyObject* nRequestID, PyObject* bIsLast, PyObject* reqfunc, PyObject* kw) {
    py::object rsp_dict = py::reinterpret_steal<py::object>(records::field_dict(rsp));
    if (!rsp_dict) return -1;
    py::object info_dict = py::reinterpret_steal<py::object>(records::field_dict(prspinfo));
    if (!info_dict) return -1;
    PyObject* made = cpython::new_dict_for(6);
    if (made == nullptr) return -1;
    Owned record = Owned::steal(made);  // held through the put, which may wait
    // The first failed step skips the rest and the put, so its Python error goes back to the
    // caller and no partial record reaches a reader.
    int rc = PyDict_SetItem(record.get(), keys::rsp, rsp_dict.ptr());
    if (rc == 0) rc = PyDict_SetItem(record.get(), keys::pRspInfo, info_dict.ptr());
    if (rc == 0) rc = PyDict_SetItem(record.get(), keys::nRequestID, nRequestID);
    if (rc == 0) rc = PyDict_SetItem(record.get(), keys::bIsLast, bIsLast);
    if (rc == 0) rc = PyDict_SetItem(record.get(), keys::reqfunc, reqfunc);
    if (rc == 0) rc = PyDict_SetItem(record.get(), keys::kw, kw);
    // From here the record alone holds these references to both dicts, before a put that may wait.
    rsp_dict = py::object();
    info_dict = py::object();
    if (rc == 0) {
        // A reference of its own keeps the channel alive during the put, even if the session's
        // attribute is replaced meanwhile.
        Owned channel = Owned::borrow(channel_of(channels, route));
        rc = workers::put(channel.get(), record.get());
    }
    return rc;
}

extern const methods::Table callback_adapter_methods{kCallbackAdapterRows};

}  // namespace fxlink::trader
