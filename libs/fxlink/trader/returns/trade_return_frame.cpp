#include "trader/returns/trade_return_frame.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "foundation/grown_book.h"
#include "foundation/held_lock.h"
#include "foundation/stop_sentinel.h"
#include "foundation/time_stamps.h"
#include "foundation/values.h"
#include "foundation/worker_loop.h"
#include "records/keys/calls.h"
#include "records/keys/common.h"
#include "records/keys/orders.h"
#include "records/keys/positions.h"
#include "records/trade_type.h"
#include "trader/responses/book_records.h"

namespace py = pybind11;

namespace fxlink::trader::returns {
namespace {

void store(const py::object& mapping, PyObject* key, const py::handle& value) {
    if (PyObject_SetItem(mapping.ptr(), key, value.ptr()) < 0) throw py::error_already_set();
}

}  // namespace

void install_trade_order_wait(py::handle cls) { cls.attr("_trade_order_wait") = py::float_(kTradeOrderWait); }

TradeReturnFrame::TradeReturnFrame(PyObject* self, PyObject* channel, const py::object& data_lock,
                                   const py::object& trade_book, const py::object& front_id,
                                   const py::object& session_id, const std::atomic<bool>& logged_in, double retry_poll)
    : self_(self),
      channel_(channel),
      data_lock_(data_lock),
      trade_book_(trade_book),
      front_id_(front_id),
      session_id_(session_id),
      logged_in_(logged_in),
      retry_poll_(retry_poll) {}

void TradeReturnFrame::run() {
    for (;;) {
        if (!logged_in_.load()) {
            if (gone()) return;
            py::object item = take(1.0);
            if (!item) continue;
            if (is_stop_sentinel(item.ptr())) return;
            if (woken(item)) continue;
            held_.push_back({item, stamps::epoch_seconds()});
            continue;
        }
        if (!held_.empty()) {
            Arrival a = std::move(held_.front());
            held_.pop_front();
            handle(a.item, a.time);
            continue;
        }
        if (retry_due_) {
            retry_due_ = false;
            retry_parked();
            continue;
        }
        if (retry_poll_ >= 0) retry_parked();
        log_overdue();
        py::object item = take(next_wait());
        if (!item) continue;
        const double arrival = stamps::epoch_seconds();
        if (is_stop_sentinel(item.ptr())) return;
        if (woken(item)) continue;
        if (!logged_in_.load()) {  // logged out while waiting: the item waits for the next login
            held_.push_back({item, arrival});
            continue;
        }
        handle(item, arrival);
    }
}

// The next item within `seconds` (< 0: without limit); empty when none came.
py::object TradeReturnFrame::take(double seconds) {
    PyObject* item = seconds < 0 ? workers::take(channel_) : workers::take_within(channel_, seconds);
    if (item == nullptr) {
        if (PyErr_Occurred()) throw py::error_already_set();
        return py::object();
    }
    return py::reinterpret_steal<py::object>(item);
}

// How long the next wait for an item may last, seconds; -1 without limit.
double TradeReturnFrame::next_wait() const {
    if (parked_.empty()) return -1;
    if (retry_poll_ >= 0) return retry_poll_;
    double first = -1;
    const double wait = order_wait();
    for (const ParkedFill& p : parked_) {
        if (p.logged) continue;
        const double due = p.parked_at + wait;
        if (first < 0 || due < first) first = due;
    }
    if (first < 0) return -1;
    return std::max(first - stamps::steady_seconds(), 0.001);
}

double TradeReturnFrame::order_wait() const { return py::handle(self_).attr("_trade_order_wait").cast<double>(); }

void TradeReturnFrame::log_overdue() {
    if (parked_.empty()) return;
    const double wait = order_wait();
    const double now = stamps::steady_seconds();
    for (ParkedFill& p : parked_) {
        if (p.logged || now - p.parked_at < wait) continue;
        p.logged = true;
        log(" -成交回报等待对应委托单超过" + values::text_of(py::float_(wait)) +
            "秒,成交暂存,收到委托单后处理,trade_id:" + values::text_of(p.trade_id) +
            ",成交:" + values::repr_of(p.record) + "\n");
    }
}

void TradeReturnFrame::handle(const py::object& item, double arrival) {
    py::object rsp = values::item(item, keys::rsp);
    if (rsp.is_none() || !values::truthy(rsp)) return;
    py::object trade_id = register_fill(rsp);
    if (!trade_id) return;
    const std::string order_key =
        responses::joined_fields(rsp.ptr(), {keys::ExchangeID, keys::OrderSysID}, "_").cast<std::string>();
    for (const ParkedFill& p : parked_) {
        if (p.order_key == order_key) {
            park(rsp, trade_id, order_key, arrival);
            return;
        }
    }
    py::dict order = order_or_park(rsp, trade_id, order_key, arrival);
    if (py::len(order) == 0) return;
    // Orders are filed in the order their returns arrive, so an earlier fill
    // parked for an order that is filed by now goes first: the retry that its
    // order's filing asked for may still be queued behind this fill.
    if (!parked_.empty()) retry_parked();
    proceed(rsp, trade_id, order, arrival);
}

// Stores the fill as a TradeRecord unless its trade_id is registered: the
// test and the store in one hold, so a fill the trade query loaded too is
// applied once. The trade_id, or empty for a fill seen before.
py::object TradeReturnFrame::register_fill(const py::object& rsp) {
    locks::HeldLock lock(data_lock_);
    py::str trade_id = responses::joined_fields(rsp.ptr(), {keys::ExchangeID, keys::OrderSysID, keys::TradeID}, "_");
    const int known = PySequence_Contains(trade_book_.ptr(), trade_id.ptr());
    if (known < 0) throw py::error_already_set();
    if (known == 1) return py::object();
    records::mend_trade_type(rsp.ptr());
    store(rsp, keys::FrontID_SessionID, py::str(values::text_of(front_id_) + "_" + values::text_of(session_id_)));
    store(rsp, keys::trade_id, trade_id);
    const std::uint64_t before = dicts::StoreJournal::before(trade_book_.ptr());
    store(trade_book_, trade_id.ptr(), rsp);
    stored_trade(trade_book_.ptr(), rsp.ptr(), before);
    registered(trade_id, rsp);
    return trade_id;
}

// The order of the fill, or empty after parking the fill. The lookup and the
// parking happen in one hold, so an order filed meanwhile either is found or
// sees the fill parked and wakes the processor.
py::dict TradeReturnFrame::order_or_park(const py::object& rsp, const py::object& trade_id,
                                         const std::string& order_key, double arrival) {
    locks::HeldLock lock(data_lock_);
    py::dict order = order_of(rsp, trade_id);
    if (py::len(order) == 0) park(rsp, trade_id, order_key, arrival);
    return order;
}

void TradeReturnFrame::park(const py::object& rsp, const py::object& trade_id, const std::string& order_key,
                            double arrival) {
    parked_.push_back({rsp, trade_id, order_key, arrival, stamps::steady_seconds(), false});
    parked_changed(1);
}

// Hands on the parked fills whose order is filed now, in parking order; a
// fill whose order is still missing holds back the later fills of its order
// system id. Every lookup is made in one hold of data_lock: orders are filed
// in the order their returns arrive, so a view that holds a later fill's order
// also holds the orders of the earlier fills that have come at all, and the
// fills keep their arrival order.
void TradeReturnFrame::retry_parked() {
    std::vector<py::dict> orders(parked_.size());
    {
        locks::HeldLock lock(data_lock_);
        std::vector<std::string> blocked;
        for (std::size_t i = 0; i < parked_.size(); ++i) {
            const ParkedFill& p = parked_[i];
            if (std::find(blocked.begin(), blocked.end(), p.order_key) != blocked.end()) continue;
            orders[i] = order_of(p.record, p.trade_id);
            if (py::len(orders[i]) == 0) blocked.push_back(p.order_key);
        }
    }
    for (std::size_t i = 0; i < parked_.size();) {
        if (py::len(orders[i]) == 0) {
            ++i;
            continue;
        }
        ParkedFill ready = std::move(parked_[i]);
        py::dict order = std::move(orders[i]);
        parked_.erase(parked_.begin() + static_cast<std::ptrdiff_t>(i));
        orders.erase(orders.begin() + static_cast<std::ptrdiff_t>(i));
        parked_changed(-1);
        proceed(ready.record, ready.trade_id, order, ready.arrival);
    }
}

}  // namespace fxlink::trader::returns
