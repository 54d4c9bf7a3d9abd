#include "trader/session/callback_adapter.h"

#include <pybind11/pybind11.h>

#include <iterator>

#include "foundation/call_arguments.h"
#include "foundation/class_registry.h"
#include "foundation/cpython_private.h"
#include "foundation/error_boundary.h"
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
constexpr std::size_t kBacktestOrderSide = 4;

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

ResponseChannels channels_of(TraderSession& st) {
    return {st.OnRtnOrderqueue.ptr(), st.OnRtnTradequeue.ptr(), st.sendOnRspqueue.ptr()};
}

bool live_channels(PyObject* self, ResponseChannels& channels) {
    TraderSession* st = session_of(self);
    if (st == nullptr) return false;
    channels = channels_of(*st);
    return true;
}

// to_dict(rsp, prspinfo, nRequestID, bIsLast, reqfunc, kw={'reqfunc': ''})
PyObject* to_dict(PyObject* self, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
    return to_dict_call(self, args, nargsf, kwnames, "TraderApi", OrderSide::Live, live_channels);
}

PyMethodDef to_dict_def = {"to_dict", classes::fast(to_dict), METH_FASTCALL | METH_KEYWORDS,
                           "Put a callback's structures as a ResponseRecord on the channel of its reader."};

}  // namespace

PyObject* to_dict_call(PyObject* self, PyObject* const* args, size_t nargsf, PyObject* kwnames, const char* class_name,
                       OrderSide order_side, ChannelsOf channels_of) {
    return boundary::call([&]() -> PyObject* {
        static const char* const names[] = {"rsp", "prspinfo", "nRequestID", "bIsLast", "reqfunc", "kw"};
        static const arguments::Parameters params{"to_dict", names, 6, 5, false};
        PyObject* a[6];
        if (!arguments::bind(params, args, nargsf, kwnames, a)) return nullptr;
        ResponseChannels channels{};
        if (!channels_of(self, channels)) return nullptr;
        py::object kw;
        if (a[5] == nullptr) {
            kw = classes::default_arg(class_name, "to_dict.kw");
        } else {
            kw = py::reinterpret_borrow<py::object>(a[5]);
        }
        if (forward_record(channels, route_of(a[4], order_side), a[0], a[1], a[2], a[3], a[4], kw.ptr()) < 0)
            return nullptr;
        Py_RETURN_NONE;
    });
}

Route route_of(PyObject* callback_name, OrderSide order_side) {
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
    PyObject* rsp_dict = records::field_dict(rsp);
    if (rsp_dict == nullptr) return -1;
    PyObject* info_dict = records::field_dict(prspinfo);
    if (info_dict == nullptr) {
        Py_DECREF(rsp_dict);
        return -1;
    }
    PyObject* record = cpython::new_dict_for(6);
    int rc = record == nullptr ? -1 : 0;
    if (rc == 0) rc = PyDict_SetItem(record, keys::rsp, rsp_dict);
    if (rc == 0) rc = PyDict_SetItem(record, keys::pRspInfo, info_dict);
    if (rc == 0) rc = PyDict_SetItem(record, keys::nRequestID, nRequestID);
    if (rc == 0) rc = PyDict_SetItem(record, keys::bIsLast, bIsLast);
    if (rc == 0) rc = PyDict_SetItem(record, keys::reqfunc, reqfunc);
    if (rc == 0) rc = PyDict_SetItem(record, keys::kw, kw);
    Py_DECREF(rsp_dict);
    Py_DECREF(info_dict);
    if (rc == 0) {
        PyObject* channel = channel_of(channels, route);
        Py_INCREF(channel);
        rc = workers::put(channel, record);
        Py_DECREF(channel);
    }
    Py_XDECREF(record);
    return rc;
}

void install_callback_adapter(py::handle cls) { classes::add_native_method(cls, &to_dict_def); }

}  // namespace fxlink::trader
