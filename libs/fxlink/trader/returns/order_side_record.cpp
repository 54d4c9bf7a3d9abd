#include "trader/returns/order_side_record.h"

#include "foundation/shown_values.h"
#include "foundation/values.h"
#include "records/keys/calls.h"
#include "records/keys/orders.h"
#include "records/keys/session.h"
#include "trader/responses/book_records.h"
#include "trader/session/answer_routing.h"
#include "trader/session/session_log.h"

namespace py = pybind11;

namespace fxlink::trader::returns {
namespace {

PyObject* key_of(PyObject* item, PyObject* key) {
    return values::item(item, key).ptr();  // borrowed: the item holds it
}

}  // namespace

OrderSideRecord read_record(PyObject* item) {
    if (!PyDict_Check(item)) {
        PyErr_SetString(PyExc_TypeError, "an order-side record is a dict");
        throw py::error_already_set();
    }
    OrderSideRecord r{item, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
    r.rsp = key_of(item, keys::rsp);
    r.info = key_of(item, keys::pRspInfo);
    r.request_id = key_of(item, keys::nRequestID);
    r.last = key_of(item, keys::bIsLast);
    r.name = key_of(item, keys::reqfunc);
    r.kw = key_of(item, keys::kw);
    return r;
}

bool same_name(PyObject* name, PyObject* key) {
    return name == key || (PyUnicode_Check(name) && PyUnicode_Compare(name, key) == 0);
}

bool has_fields(PyObject* rsp) { return rsp != nullptr && PyDict_Check(rsp) && PyDict_GET_SIZE(rsp) > 0; }

PyObject* error_message(const OrderSideRecord& r) {
    if (r.info == nullptr || !PyDict_Check(r.info)) return nullptr;
    PyObject* message = PyDict_GetItemWithError(r.info, keys::ErrorMsg);
    if (message == nullptr && PyErr_Occurred()) throw py::error_already_set();
    return message;
}

void push_order(TraderSession& st, PyObject* order_id, PyObject* record) {
    DataLock lock(st);
    py::dict payload;
    payload[py::handle(order_id)] = py::handle(record);
    push_copy(st, keys::order, payload.ptr());
}

void log_dropped(TraderSession& st, PyObject* item, const std::string& reason) {
    responses::log_line(st, " -委托回报无法处理,已丢弃," + reason + ",回报:" + dailylog::shown(item) + "\n", true);
}

}  // namespace fxlink::trader::returns
