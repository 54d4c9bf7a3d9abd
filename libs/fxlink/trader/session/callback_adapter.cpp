#include "trader/session/callback_adapter.h"

#include <pybind11/pybind11.h>

#include "foundation/call_arguments.h"
#include "foundation/class_registry.h"
#include "foundation/error_boundary.h"
#include "foundation/worker_loop.h"
#include "records/field_dict.h"
#include "records/keys.h"

namespace py = pybind11;

namespace fxlink::trader {
namespace {

PyObject* const* const kOrderSide[] = {
    &keys::OnRtnOrder,       &keys::OnErrRtnOrderAction, &keys::OnErrRtnOrderInsert,      &keys::OnRtnInstrumentStatus,
    &keys::OnRspOrderInsert, &keys::OnRspOrderAction,    &keys::OnErrRtnCombActionInsert, &keys::OnRtnCombAction,
};

bool same_text(PyObject* name, PyObject* key) { return name == key || PyUnicode_Compare(name, key) == 0; }

PyObject* channel_of(TraderSession& st, Route route) {
    switch (route) {
        case Route::Orders:
            return st.OnRtnOrderqueue.ptr();
        case Route::Trades:
            return st.OnRtnTradequeue.ptr();
        default:
            return st.sendOnRspqueue.ptr();
    }
}

// to_dict(rsp, prspinfo, nRequestID, bIsLast, reqfunc, kw={'reqfunc': ''})
PyObject* to_dict(PyObject* self, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
    return boundary::call([&]() -> PyObject* {
        static const char* const names[] = {"rsp", "prspinfo", "nRequestID", "bIsLast", "reqfunc", "kw"};
        static const arguments::Parameters params{"to_dict", names, 6, 5, false};
        PyObject* a[6];
        if (!arguments::bind(params, args, nargsf, kwnames, a)) return nullptr;
        TraderSession* st = session_of(self);
        if (st == nullptr) return nullptr;
        py::object kw;
        if (a[5] == nullptr) {
            kw = classes::default_arg("TraderApi", "to_dict.kw");
        } else {
            kw = py::reinterpret_borrow<py::object>(a[5]);
        }
        if (forward_record(*st, route_of(a[4]), a[0], a[1], a[2], a[3], a[4], kw.ptr()) < 0) return nullptr;
        Py_RETURN_NONE;
    });
}

PyMethodDef to_dict_def = {"to_dict", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(to_dict)),
                           METH_FASTCALL | METH_KEYWORDS,
                           "Put a callback's structures as a ResponseRecord on the channel of its reader."};

}  // namespace

Route route_of(PyObject* callback_name) {
    if (!PyUnicode_Check(callback_name)) return Route::Responses;
    for (PyObject* const* key : kOrderSide)
        if (same_text(callback_name, *key)) return Route::Orders;
    if (same_text(callback_name, keys::OnRtnTrade)) return Route::Trades;
    return Route::Responses;
}

int forward_record(TraderSession& st, Route route, PyObject* rsp, PyObject* prspinfo, PyObject* nRequestID,
                   PyObject* bIsLast, PyObject* reqfunc, PyObject* kw) {
    PyObject* rsp_dict = records::field_dict(rsp);
    if (rsp_dict == nullptr) return -1;
    PyObject* info_dict = records::field_dict(prspinfo);
    if (info_dict == nullptr) {
        Py_DECREF(rsp_dict);
        return -1;
    }
    PyObject* record = _PyDict_NewPresized(6);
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
        PyObject* channel = channel_of(st, route);
        Py_INCREF(channel);
        rc = workers::put(channel, record);
        Py_DECREF(channel);
    }
    Py_XDECREF(record);
    return rc;
}

void install_callback_adapter(py::handle cls) { classes::add_native_method(cls, &to_dict_def); }

}  // namespace fxlink::trader
