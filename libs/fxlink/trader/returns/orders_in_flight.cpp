#include "trader/returns/orders_in_flight.h"

#include <algorithm>
#include <string>
#include <unordered_map>
#include <vector>

#include "foundation/values.h"
#include "records/keys/codes.h"
#include "records/keys/common.h"
#include "records/keys/orders.h"
#include "trader/orders/alive_orders.h"
#include "trader/orders/order_codes.h"
#include "trader/responses/book_records.h"
#include "trader/returns/order_side_record.h"
#include "trader/session/request_fields.h"

namespace py = pybind11;

namespace fxlink::trader {

struct OrdersInFlight {
    struct Sent {
        py::object order_id;
        py::object record;  // the book's record when it was sent; returns change it in place
        long long connection = 0;
        long long seq = 0;      // send order, for the settling lines
        bool answered = false;  // an order query since then has it
    };
    struct Cancel {
        py::object order_id;
        long long connection = 0;
        long long seq = 0;
    };
    // An order whose fate only this session knows (it never reached the
    // broker, or the front refused it), kept for the reloads that follow.
    struct Kept {
        py::object order_id;
        py::object record;       // the record the client was told of
        py::object trading_day;  // the day it belongs to
        long long seq = 0;
    };
    long long next_seq = 0;
    std::unordered_map<std::string, Sent> orders;     // by order_id
    std::unordered_map<std::string, Cancel> cancels;  // by the order_id they cancel; the latest one
    std::unordered_map<std::string, Kept> kept;       // by order_id
};

std::shared_ptr<OrdersInFlight> make_orders_in_flight() { return std::make_shared<OrdersInFlight>(); }

namespace returns {
namespace {

constexpr const char kNotReached[] = "ovapi报单未到达柜台,连接已断开";

using responses::field_or_null;
using responses::log_line;

std::string shown(PyObject* record, PyObject* key) {
    PyObject* value = field_or_null(record, key);
    return value == nullptr ? "" : values::text_of(value);
}

// The book's record under `order_id` (borrowed), or nullptr.
PyObject* book_record(TraderSession& st, PyObject* order_id) {
    PyObject* stored = PyDict_GetItemWithError(st.OrderDict.ptr(), order_id);
    if (stored == nullptr && PyErr_Occurred()) throw py::error_already_set();
    return stored;
}

void keep(TraderSession& st, PyObject* order_id, PyObject* record) {
    OrdersInFlight& f = *st.in_flight;
    py::object day = st.TradingDay ? st.TradingDay : py::none();
    f.kept[values::text_of(order_id)] = {py::reinterpret_borrow<py::object>(order_id),
                                         py::reinterpret_borrow<py::object>(record), day, ++f.next_seq};
}

// The kept orders of the trading day back in the book the reload left, in
// the order they were kept; one the broker's answers hold after all, or of
// another day, is kept no longer.
void restore_kept(TraderSession& st) {
    OrdersInFlight& f = *st.in_flight;
    std::vector<OrdersInFlight::Kept> due;
    for (auto it = f.kept.begin(); it != f.kept.end();) {
        const OrdersInFlight::Kept& k = it->second;
        const bool same_day = st.TradingDay && values::equals(k.trading_day.ptr(), st.TradingDay.ptr());
        if (!same_day || book_record(st, k.order_id.ptr()) != nullptr) {
            it = f.kept.erase(it);
            continue;
        }
        due.push_back(k);
        ++it;
    }
    std::sort(due.begin(), due.end(), [](const auto& a, const auto& b) { return a.seq < b.seq; });
    for (const OrdersInFlight::Kept& k : due) orders::store_order(st, k.order_id.ptr(), k.record.ptr());
}

// The order did not reach the broker: logged, turned "5" with the reason,
// kept in the book (its own record when the reload left none there) and
// pushed, as a refused insert is.
void settle_lost_order(TraderSession& st, const OrdersInFlight::Sent& s) {
    PyObject* order_id = s.order_id.ptr();
    PyObject* stored = book_record(st, order_id);
    py::object record = py::reinterpret_borrow<py::object>(stored != nullptr ? stored : s.record.ptr());
    log_line(st,
             " -断线前已报送的报单未到达柜台,已置为已撤销,order_id:" + values::text_of(order_id) + ",合约:" +
                 shown(record.ptr(), keys::InstrumentID) + ",数量:" + shown(record.ptr(), keys::VolumeTotalOriginal) +
                 ",价格:" + shown(record.ptr(), keys::LimitPrice) + "\n",
             true);
    py::str reason(kNotReached);
    set_key(record.ptr(), keys::StatusMsg, reason.ptr());
    set_key(record.ptr(), keys::OrderStatus, keys::cancelled_status);
    if (stored != nullptr)
        orders::order_changed(st, order_id);
    else
        orders::store_order(st, order_id, record.ptr());
    keep(st, order_id, record.ptr());
    push_order(st, order_id, record.ptr());
}

// The cancel did not reach the broker when the broker's answers show its
// order not finished (or not at all).
void settle_cancel(TraderSession& st, const OrdersInFlight::Cancel& c) {
    PyObject* order_id = c.order_id.ptr();
    PyObject* record = book_record(st, order_id);
    PyObject* status = record != nullptr ? field_or_null(record, keys::OrderStatus) : nullptr;
    if (status != nullptr && orders::is_finished_status(status)) return;
    log_line(st,
             " -断线前已报送的撤单未到达柜台,委托以柜台应答为准,order_id:" + values::text_of(order_id) +
                 ",状态:" + (record == nullptr ? std::string("柜台无此委托") : shown(record, keys::OrderStatus)) + "\n",
             true);
}

template <class Entry>
std::vector<Entry> take_earlier(std::unordered_map<std::string, Entry>& entries, long long current) {
    std::vector<Entry> taken;
    for (auto it = entries.begin(); it != entries.end();) {
        if (it->second.connection < current) {
            taken.push_back(std::move(it->second));
            it = entries.erase(it);
        } else {
            ++it;
        }
    }
    std::sort(taken.begin(), taken.end(), [](const Entry& a, const Entry& b) { return a.seq < b.seq; });
    return taken;
}

}  // namespace

void order_sent(TraderSession& st, PyObject* order_id, PyObject* record, long long connection) {
    OrdersInFlight& f = *st.in_flight;
    OrdersInFlight::Sent& s = f.orders[values::text_of(order_id)];
    s = {py::reinterpret_borrow<py::object>(order_id), py::reinterpret_borrow<py::object>(record), connection,
         ++f.next_seq, false};
}

void cancel_sent(TraderSession& st, PyObject* order_id, long long connection) {
    OrdersInFlight& f = *st.in_flight;
    f.cancels[values::text_of(order_id)] = {py::reinterpret_borrow<py::object>(order_id), connection, ++f.next_seq};
}

void order_returned(TraderSession& st, PyObject* order_id, PyObject* status) {
    OrdersInFlight& f = *st.in_flight;
    if (f.orders.empty() && f.cancels.empty() && f.kept.empty()) return;
    const std::string key = values::text_of(order_id);
    f.orders.erase(key);
    f.kept.erase(key);
    if (orders::is_finished_status(status)) f.cancels.erase(key);
}

void insert_refused(TraderSession& st, PyObject* order_id, PyObject* record) {
    OrdersInFlight& f = *st.in_flight;
    f.orders.erase(values::text_of(order_id));
    keep(st, order_id, record);
}

void cancel_settled(TraderSession& st, PyObject* order_id) {
    OrdersInFlight& f = *st.in_flight;
    if (!f.cancels.empty()) f.cancels.erase(values::text_of(order_id));
}

void order_answered(TraderSession& st, PyObject* order_id) {
    OrdersInFlight& f = *st.in_flight;
    if (f.orders.empty() && f.kept.empty()) return;
    const std::string key = values::text_of(order_id);
    f.kept.erase(key);
    auto it = f.orders.find(key);
    if (it != f.orders.end()) it->second.answered = true;
}

void settle_after_reload(TraderSession& st) {
    OrdersInFlight& f = *st.in_flight;
    if (!f.kept.empty()) restore_kept(st);
    if (f.orders.empty() && f.cancels.empty()) return;
    // What went out on this connection is answered by it; what went out on
    // an earlier one either reached the broker before it dropped, and so is
    // in the answers just loaded, or never will.
    const long long current = st.connections.load();
    for (const OrdersInFlight::Sent& s : take_earlier(f.orders, current)) {
        if (s.answered || orders::is_finished_status(field_or_null(s.record.ptr(), keys::OrderStatus))) continue;
        settle_lost_order(st, s);
    }
    // After the orders, so a cancel of a lost order (now "5") says nothing more.
    for (const OrdersInFlight::Cancel& c : take_earlier(f.cancels, current)) settle_cancel(st, c);
}

}  // namespace returns
}  // namespace fxlink::trader
