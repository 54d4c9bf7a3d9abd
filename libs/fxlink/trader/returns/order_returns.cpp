#include "trader/returns/order_returns.h"

#include <pybind11/pybind11.h>

#include <string>

#include "foundation/values.h"
#include "records/keys/calls.h"
#include "records/keys/common.h"
#include "records/keys/orders.h"
#include "trader/orders/alive_orders.h"
#include "trader/orders/order_book_index.h"
#include "trader/orders/order_codes.h"
#include "trader/orders/order_fill_summary.h"
#include "trader/responses/book_records.h"
#include "trader/returns/order_statistics_line.h"
#include "trader/returns/orders_in_flight.h"
#include "trader/returns/trade_wake.h"
#include "trader/session/request_builder.h"
#include "trader/session/request_fields.h"
#include "trader/session/session_log.h"

namespace py = pybind11;

namespace fxlink::trader::returns {
namespace {

using responses::log_line;

// The direction words of an external order: the offset flag compared with
// "0" as a whole text, then the side.
const char* direction_word(PyObject* offset, PyObject* direction) {
    const bool buy = orders::is_code(direction, '0');
    if (orders::is_code(offset, '0')) return buy ? "开多" : "开空";
    return buy ? "平空" : "平多";
}

std::string external_order_line(TraderSession& st, PyObject* rsp, PyObject* order_id) {
    auto value = [rsp](PyObject* key) { return values::text_of(required(rsp, key)); };
    return " -监测到外部下单,合约" + value(keys::InstrumentID) +
           ",方向:" + direction_word(required(rsp, keys::CombOffsetFlag).ptr(), required(rsp, keys::Direction).ptr()) +
           ",数量:" + value(keys::VolumeTotalOriginal) + ",价格:" + value(keys::LimitPrice) +
           ",状态:" + value(keys::StatusMsg) + ",order_id:" + values::text_of(order_id) +
           ",本端-FrontID:" + values::text_of(st.FrontID) + "-SessionID:" + values::text_of(st.SessionID) + "\n";
}

// The states after which the account and the position are re-queried: the
// local "a" and the finished ones.
bool settles(PyObject* status) { return orders::is_code(status, 'a') || orders::is_finished_status(status); }

}  // namespace

py::str order_id_of(PyObject* rsp) {
    return responses::joined_fields(rsp, {keys::FrontID, keys::SessionID, keys::OrderRef}, "_");
}

py::object file_order_return(PyObject* book, PyObject* order_id, PyObject* rsp, const std::function<void()>& before_new,
                             const std::function<void()>& store_new) {
    PyObject* stored = PyDict_GetItemWithError(book, order_id);
    if (stored == nullptr && PyErr_Occurred()) throw py::error_already_set();
    if (stored == nullptr) {
        before_new();
        if (store_new)
            store_new();
        else if (PyDict_SetItem(book, order_id, rsp) < 0)
            throw py::error_already_set();
        return py::reinterpret_borrow<py::object>(rsp);
    }
    py::object record = py::reinterpret_borrow<py::object>(stored);
    if (stored != rsp && PyDict_Update(stored, rsp) < 0) throw py::error_already_set();
    return record;
}

void on_order_return(TraderSession& st, const OrderSideRecord& r) {
    PyObject* rsp = r.rsp;
    if (!has_fields(rsp)) return;
    py::object record;  // the book's record of the order
    py::str order_id;
    std::string line;  // the external-order line, written after the lock is released
    {
        DataLock lock(st);
        order_id = order_id_of(rsp);
        set_key(rsp, keys::order_id, order_id.ptr());
        record = file_order_return(
            st.OrderDict.ptr(), order_id.ptr(), rsp,
            [&] {
                const bool external = !values::equals(required(rsp, keys::FrontID).ptr(), st.FrontID.ptr()) ||
                                      !values::equals(required(rsp, keys::SessionID).ptr(), st.SessionID.ptr());
                if (external) line = external_order_line(st, rsp, order_id.ptr());
            },
            // A return that comes before the sender's local record (or of an
            // order placed elsewhere) adds its key with both order indexes
            // following: otherwise the next check or position would build
            // them again from the whole day's book.
            [&] { orders::store_order(st, order_id.ptr(), rsp); });
        orders::complete_fill_summary(st, record.ptr(), order_id.ptr());
        orders::order_changed(st, order_id.ptr());  // the return and its fills' summary, if any
        order_returned(st, order_id.ptr(), required(rsp, keys::OrderStatus).ptr());
    }
    if (!line.empty()) log_line(st, line, true);
    wake_parked_fills(st);

    st.save_data_queue.attr("put_nowait")(py::handle(keys::order));

    py::object status = required(rsp, keys::OrderStatus);
    if (settles(status.ptr())) {
        py::object instrument_id = required(rsp, keys::InstrumentID);
        send_unattended_query(st, keys::ReqQryTradingAccount);
        send_unattended_query(st, keys::ReqQryInvestorPosition, instrument_id.ptr());
        log_order_statistics(st, " -OnRtnOrder合约", instrument_id.ptr());
    }

    push_order(st, order_id.ptr(), record.ptr());
}

}  // namespace fxlink::trader::returns
