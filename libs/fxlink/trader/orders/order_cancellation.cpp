/*
 * Turns a client's cancel dict into a sent request in three stages: check the dict, copy four
 * values out of the order's record, then write three of them into the dict and hand it to
 * send_and_wait. A refusal at any check ends the call before the dict is changed or anything is
 * sent. The method table at the end binds this path to Python.
 */
#include "trader/orders/order_cancellation.h"

#include <optional>
#include <string>

#include "foundation/time_stamps.h"
#include "records/keys/calls.h"
#include "records/keys/common.h"
#include "records/keys/orders.h"
#include "records/order_inputs.h"
#include "trader/orders/order_codes.h"
#include "trader/orders/order_send_wait.h"
#include "trader/orders/order_texts.h"
#include "trader/session/request_fields.h"
#include "trader/session/session_log.h"

namespace py = pybind11;

namespace fxlink::trader::orders {
namespace {

TraderSession& session(PyObject* self) {
    TraderSession* st = session_of(self);
    if (st == nullptr) throw py::error_already_set();
    return *st;
}

// What the cancel reads of the order, copied under data_lock.
struct OrderFields {
    // status only decides whether the cancel is refused; the other three go into the request.
    py::object status, instrument_id, exchange_id, order_sys_id;
};

// Gives nothing for an unknown order_id. An unhashable one, such as a list, makes the lookup
// raise, and cancel_order turns that into a refusal text.
std::optional<OrderFields> order_fields(TraderSession& st, PyObject* order_id) {
    DataLock lock(st);
    PyObject* record = PyDict_GetItemWithError(st.OrderDict.ptr(), order_id);
    if (record == nullptr) {
        if (PyErr_Occurred()) throw py::error_already_set();
        return std::nullopt;
    }
    // The dict lookup returns a borrowed reference; owning it keeps the record alive while its
    // fields are read. The result is built before the lock is released.
    py::object held = py::reinterpret_borrow<py::object>(record);
    return OrderFields{required(held.ptr(), keys::OrderStatus), required(held.ptr(), keys::InstrumentID),
                       required(held.ptr(), keys::ExchangeID), required(held.ptr(), keys::OrderSysID)};
}

std::string cancel_text(const char* what, PyObject* i) {
    return stamps::long_form() + what + ",参数:" + printed_request(i) + "\n";
}

// The refusal of a cancel that cannot be sent, or the fields it is sent with.
std::optional<std::string> cancel_refusal(TraderSession& st, PyObject* i, OrderFields& fields) {
    // Must come first: the key tests after it treat i as a dict.
    if (!PyDict_Check(i)) return cancel_text(" -撤单失败,撤单参数不是字典", i);
    if (!has_key(i, keys::order_id)) return cancel_text(" -撤单失败,撤单参数缺少order_id", i);
    if (!has_key(i, keys::OrderMemo)) return cancel_text(" -撤单失败,撤单参数缺少OrderMemo", i);
    if (!records::wire_text(required(i, keys::OrderMemo).ptr()))
        return cancel_text(" -撤单失败,撤单参数不合法,OrderMemo含有无法编码的字符", i);
    std::optional<OrderFields> found = order_fields(st, required(i, keys::order_id).ptr());
    if (!found) return cancel_text(" -撤单失败,委托单不存在", i);
    if (is_finished_status(found->status.ptr())) return cancel_text(" -委托单已结束,不可重复撤单", i);
    // Written only once every check has passed, so the caller may use fields only when nothing is
    // returned.
    fields = *found;
    return std::nullopt;
}

py::object cancel_order(py::handle self, py::handle i) {
    TraderSession& st = session(self.ptr());
    PyObject* request = i.ptr();
    OrderFields fields;
    std::optional<std::string> refused;
    try {
        // The data lock is taken and released inside this call, so it is not held during the send
        // and its wait.
        refused = cancel_refusal(st, request, fields);
    } catch (...) {
        const std::string error = client_error_text();
        refused = stamps::long_form() + " -撤单失败,撤单参数有误," + error + ",参数:" + printed(request) + "\n";
    }
    if (refused) return refusal(st, *refused);
    // These writes go into the caller's own dict and replace values the client put under the same
    // keys, so the order's record decides what is cancelled.
    set_key(request, keys::InstrumentID, fields.instrument_id.ptr());
    set_key(request, keys::ExchangeID, fields.exchange_id.ptr());
    set_key(request, keys::OrderSysID, fields.order_sys_id.ptr());
    set_key(request, keys::wait_return, Py_True);
    return send_and_wait(self.ptr(), st, keys::ReqOrderAction, request, kCancelTexts);
}

constexpr const char kCancelOrderDoc[] =
    "Cancel one order of the session. i (a dict) holds:\n"
    "  order_id   the order's key in _OrderDict (FrontID_SessionID_OrderRef), as insert_order returned it\n"
    "  OrderMemo  the memo sent with the cancel (text; '' sends 'ovapi')\n"
    "InstrumentID, ExchangeID and OrderSysID are taken from the order. Returns {order_id: 'ovapi撤单已报送'}\n"
    "once the cancel went to CTP, else the text of the refusal (an order that has ended, an unknown\n"
    "order_id), of the failed send, or of a timeout (30 s). The order's 'order' push with OrderStatus '5'\n"
    "says it is cancelled.";

}  // namespace

namespace {

// Adapts the table's calling form: a[0] is the single argument declared as "i" in the row below.
py::object cancel_order_of(PyObject* self, methods::Args a) { return cancel_order(self, a[0]); }

constexpr methods::Row kOrderCancellationRows[] = {
    {"cancel_order", methods::method<cancel_order_of>, {methods::arg("i")}, kCancelOrderDoc},
};

}  // namespace

extern const methods::Table order_cancellation_methods{kOrderCancellationRows};

}  // namespace fxlink::trader::orders
