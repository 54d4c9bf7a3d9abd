/*
 * Chooses the client channel for an outgoing message and puts a deep copy on it. req_back looks
 * for the quote key inside a finished message, while push_copy gets kind and payload apart and
 * compares the kind; both leave the choice between rtn_queue and quote_queue to push_channel. An
 * empty object stands for an absent channel.
 */
#include "trader/session/answer_routing.h"

#include <pybind11/pybind11.h>

#include "foundation/error_boundary.h"
#include "foundation/time_stamps.h"
#include "records/keys/codes.h"
#include "records/keys/market_data.h"
#include "records/keys/orders.h"
#include "records/keys/session.h"
#include "records/notify_routing.h"
#include "trader/session/session_log.h"

namespace py = pybind11;

namespace fxlink::trader {
namespace {

py::object notify_channel(TraderSession& st, PyObject* key) { return records::notify_channel(st.Notify, key); }

[[noreturn]] void raise_missing(PyObject* key) {
    PyErr_SetObject(PyExc_KeyError, key);
    throw py::error_already_set();
}

PyObject* AnswerRoutingReqBack(TraderSession& st, methods::Args a) {
    req_back(st, a[0], a[1]);
    Py_RETURN_NONE;
}

constexpr methods::Row kAnswerRoutingRows[] = {
    {"ReqBack",
     methods::method<AnswerRoutingReqBack>,
     {methods::arg("data"), methods::arg("rtn")},
     "ReqBack(data, rtn): send a deep copy of data on the client's channel chosen by rtn."},
};

// The channel of a push (a quote push when `is_quote`), empty when it is
// dropped.
py::object push_channel(TraderSession& st, bool is_quote) {
    if (!is_quote) return notify_channel(st, keys::rtn_queue);
    // A quote needs rtn_queue as well, even though it travels on quote_queue; without it the quote
    // is dropped before the logged case below.
    if (!notify_channel(st, keys::rtn_queue)) return py::object();
    py::object target = notify_channel(st, keys::quote_queue);
    // Quotes cannot be delivered without a quote_queue: dropped, logged once
    // per session.
    if (!target && !st.quote_drop_logged.exchange(true)) session_log(st, stamps::long_form() + records::kQuoteDropText);
    return target;
}

}  // namespace

void req_back(TraderSession& st, PyObject* data, PyObject* rtn) {
    py::object target;
    if (rtn == Py_True) {
        // Tested before the data is inspected, so without rtn_queue even data that cannot be
        // searched raises nothing.
        if (!notify_channel(st, keys::rtn_queue)) return;
        // For a dict this tests the keys, for other data the elements; a negative result is a
        // raised Python error.
        int is_quote = PyDict_Check(data) ? PyDict_Contains(data, keys::quote) : PySequence_Contains(data, keys::quote);
        if (is_quote < 0) throw py::error_already_set();
        target = push_channel(st, is_quote != 0);
        if (!target) return;
    } else {
        const bool is_order = PyUnicode_Check(rtn) && PyUnicode_Compare(rtn, keys::order) == 0;
        if (is_order) {
            target = notify_channel(st, keys::ans_order_queue);
            if (!target) raise_missing(keys::ans_order_queue);
        } else {
            target = notify_channel(st, keys::ans_queue);
            if (!target) return;
        }
    }
    records::put_copy(st.data_lock, target, data);
}

void push_copy(TraderSession& st, PyObject* kind, PyObject* payload) {
    const int is_quote = PyObject_RichCompareBool(kind, keys::quote, Py_EQ);
    if (is_quote < 0) throw py::error_already_set();
    py::object target = push_channel(st, is_quote == 1);
    if (target) records::put_push_copy(st.data_lock, target, kind, payload);
}

// On failure it returns null with the Python error set instead of throwing, so callers must test
// the result.
PyObject* push_message(PyObject* kind, PyObject* payload) {
    py::object msg = py::reinterpret_steal<py::object>(PyDict_New());
    if (!msg) return nullptr;
    if (PyDict_SetItem(msg.ptr(), kind, payload) < 0 || PyDict_SetItem(msg.ptr(), keys::return_, Py_True) < 0)
        return nullptr;
    return msg.release().ptr();
}

extern const methods::Table answer_routing_methods{kAnswerRoutingRows};

}  // namespace fxlink::trader
