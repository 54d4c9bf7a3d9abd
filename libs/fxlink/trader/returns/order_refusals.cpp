/*
 * Handles requests that were turned down: refused order inserts and cancels, and the error returns
 * for inserts, cancels and combination requests. A refusal is traced through its request id to the
 * stored request, which gives the log line its parameters and names the order to change. A refused
 * insert ends as a cancelled order in the order book and is pushed on; a failed cancel is settled
 * for its order. The other error returns are logged without touching an order. Log lines and book
 * changes are made under data_lock.
 */
#include "trader/returns/order_refusals.h"

#include <pybind11/pybind11.h>

#include <string>
#include <utility>
#include <vector>

#include "foundation/held_walk.h"
#include "foundation/host.h"
#include "foundation/shown_values.h"
#include "foundation/time_stamps.h"
#include "foundation/values.h"
#include "records/keys/calls.h"
#include "records/keys/codes.h"
#include "records/keys/common.h"
#include "records/keys/orders.h"
#include "trader/orders/alive_orders.h"
#include "trader/responses/book_records.h"
#include "trader/returns/order_returns.h"
#include "trader/returns/order_statistics_line.h"
#include "trader/returns/orders_in_flight.h"
#include "trader/session/request_fields.h"
#include "trader/session/session_log.h"

namespace py = pybind11;

namespace fxlink::trader::returns {
namespace {

using responses::field_or_null;
using responses::log_line;

// The error text of a refusal or error return, or nullptr after logging that
// the record is dropped for lacking it.
PyObject* error_text_or_drop(TraderSession& st, const OrderSideRecord& r) {
    PyObject* message = error_message(r);
    if (message == nullptr) log_dropped(st, r.record, values::text_of(r.name) + "缺少错误信息");
    return message;
}

// "{now} -{reqfunc}{reqoper}失败,错误信息:{ErrorMsg},nRequestID:{n},参数:{RequestRecord as JSON}\n";
// {} stands for a RequestRecord that the session does not hold.
std::string refusal_line(const OrderSideRecord& r, PyObject* message, PyObject* request) {
    py::object operation = required(r.kw, keys::reqoper);
    const std::string parameters = request != nullptr ? dailylog::shown_json(request) : "{}";
    return " -" + values::text_of(r.name) + values::text_of(operation) + "失败,错误信息:" + values::text_of(message) +
           ",nRequestID:" + values::text_of(r.request_id) + ",参数:" + parameters + "\n";
}

// The RequestRecord of the refused request (borrowed), or nullptr.
PyObject* request_of(TraderSession& st, const OrderSideRecord& r) {
    PyObject* request = PyDict_GetItemWithError(st.ReqID.ptr(), r.request_id);
    // A null result means either a missing key or a failed lookup; only the error indicator tells
    // them apart. Callers that go on to change state take their own reference, as the table's
    // could go away.
    if (request == nullptr && PyErr_Occurred()) throw py::error_already_set();
    return request;
}

// The fields of `rsp` that `record` (a dict or an Order record) has.
py::dict fields_it_has(const py::object& record, PyObject* rsp) {
    py::dict out;
    // An Order record's membership test can run Python code.
    for (auto [key, value] : walks::dict_items(rsp)) {
        const int has = PySequence_Contains(record.ptr(), key.ptr());
        if (has < 0) throw py::error_already_set();
        // Filtering keeps response keys that the order record does not know from being added to
        // it.
        if (has) out[key] = value;
    }
    return out;
}

void error_return(TraderSession& st, const OrderSideRecord& r, const char* what) {
    if (!has_fields(r.rsp)) return;
    // A return without an error text has already been logged as dropped by this call, so leaving
    // quietly loses nothing.
    PyObject* message = error_text_or_drop(st, r);
    if (message == nullptr) return;
    DataLock lock(st);
    // The statistics line follows the error line, with no other line between.
    std::vector<dailylog::SessionEntry> entries{
        {stamps::long_form() + what + values::text_of(message) + ",委托单信息:" + dailylog::shown(r.rsp) + "\n", true}};
    // The statistics entry is optional. When there is one, both entries go to session_log in a
    // single call, which keeps them adjacent.
    if (auto stats = order_statistics_entry(st, " -合约", field_or_null(r.rsp, keys::InstrumentID)))
        entries.push_back(std::move(*stats));
    session_log(st, entries);
}

}  // namespace

void on_refused_insert(TraderSession& st, const OrderSideRecord& r) {
    if (!has_fields(r.rsp)) {
        log_dropped(st, r.record, "OnRspOrderInsert缺少报单信息");
        return;
    }
    PyObject* message = error_text_or_drop(st, r);
    if (message == nullptr) return;
    PyObject* request = request_of(st, r);
    py::object hold_request = py::reinterpret_borrow<py::object>(request == nullptr ? Py_None : request);
    // The text is built before this function takes data_lock, so turning the request into JSON
    // does not lengthen the time the lock is held.
    const std::string line = refusal_line(r, message, request);
    // The refusal text and the cancelled status are written into the response first, because the
    // order record is filled from the response below. Done later, the order would be stored with
    // whatever status the response came with.
    set_key(r.rsp, keys::StatusMsg, message);
    set_key(r.rsp, keys::OrderStatus, keys::cancelled_status);

    DataLock lock(st);
    log_line(st, line, true);
    PyObject* order_id = request != nullptr ? field_or_null(request, keys::order_id) : nullptr;
    if (order_id == nullptr) return;  // not an order of this session's requests: no book to change
    py::object hold_id = py::reinterpret_borrow<py::object>(order_id);
    PyObject* book = st.OrderDict.ptr();
    PyObject* stored = PyDict_GetItemWithError(book, order_id);
    if (stored == nullptr && PyErr_Occurred()) throw py::error_already_set();
    py::object record;
    // An order the book lacks starts from a fresh Order, so fields the response does not carry
    // keep that object's defaults; it is stored as a plain dict. A known order is updated in
    // place, so holders of that dict see the change, and order_changed must then be told, since
    // nothing is stored anew.
    if (stored == nullptr) {
        py::object fresh = host().Order();
        fresh.attr("update")(fields_it_has(fresh, r.rsp));
        record = fresh.attr("to_dict")();
        orders::store_order(st, order_id, record.ptr());
    } else {
        record = py::reinterpret_borrow<py::object>(stored);
        if (PyDict_Update(record.ptr(), fields_it_has(record, r.rsp).ptr()) < 0) throw py::error_already_set();
        orders::order_changed(st, order_id);
    }
    // Runs for new and known orders alike, after the record is in the book and with the lock still
    // held, so the pushed record matches the stored one.
    insert_refused(st, order_id, record.ptr());
    push_order(st, order_id, record.ptr());
}

// Unlike a refused insert, this does not need fields in the response: the order comes from the
// stored request. The order's own record is not edited here; only its pending cancel is settled.
void on_refused_cancel(TraderSession& st, const OrderSideRecord& r) {
    PyObject* message = error_text_or_drop(st, r);
    if (message == nullptr) return;
    PyObject* request = request_of(st, r);
    py::object hold_request = py::reinterpret_borrow<py::object>(request == nullptr ? Py_None : request);
    const std::string line = refusal_line(r, message, request);
    DataLock lock(st);
    log_line(st, line, true);
    // A request that is missing, is not a dict or has no order_id is still logged, but leaves no
    // order to settle.
    PyObject* order_id = request != nullptr && PyDict_Check(request) ? field_or_null(request, keys::order_id) : nullptr;
    if (order_id != nullptr) cancel_settled(st, order_id);
}

// Logs the error and, where available, the statistics line; the order book is not changed from
// here.
void on_insert_error_return(TraderSession& st, const OrderSideRecord& r) {
    error_return(st, r, " -OnErrRtnOrderInsert报单失败,错误信息:");
}

void on_cancel_error_return(TraderSession& st, const OrderSideRecord& r) {
    error_return(st, r, " -OnErrRtnOrderAction撤单失败,错误信息:");
    // The exchange refused it: the cancel reached the broker.
    if (!has_fields(r.rsp) || error_message(r) == nullptr) return;
    // The order id is rebuilt from these three fields rather than from a stored request, so with
    // one of them missing the order cannot be identified and nothing is settled.
    for (PyObject* key : {keys::FrontID, keys::SessionID, keys::OrderRef})
        if (field_or_null(r.rsp, key) == nullptr) return;
    // error_return released its own lock when it returned, so the lock is taken again for the
    // settling.
    DataLock lock(st);
    cancel_settled(st, order_id_of(r.rsp).ptr());
}

// Writes a single line with the message and the combination's fields. There is no statistics line
// and no order to settle.
void on_comb_action_error_return(TraderSession& st, const OrderSideRecord& r) {
    if (!has_fields(r.rsp)) return;
    PyObject* message = error_text_or_drop(st, r);
    if (message == nullptr) return;
    DataLock lock(st);
    log_line(st,
             " -OnErrRtnCombActionInsert申请组合失败,错误信息:" + values::text_of(message) +
                 ",组合信息:" + dailylog::shown(r.rsp) + "\n",
             true);
}

}  // namespace fxlink::trader::returns
