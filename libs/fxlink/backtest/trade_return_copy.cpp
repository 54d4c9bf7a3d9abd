// The backtest's trade-return processor (_checkOnRtnTrade), which the
// session carries but does not start. Each trade return is one fill: it is
// registered once in _TradeDict, tied to its order, the order's trades_list
// and trade_price are written, and the fill is applied and refreshed
// (fill_copy.h) before the next item is taken.
//
// Items taken before the login wait in arrival order and are handled first
// once the session is logged in; the StopSentinel ends the processor at once.
// A fill whose order the book does not hold yet is parked, with later fills
// of the same order behind it, while other fills go on; it is applied, with
// its own arrival time, once its order is filed (tested at each item and
// every tenth of a second while fills are parked). One parked longer than
// `_trade_order_wait` seconds (60) is logged once. An error ends the
// processor; what was written stays.
#include <algorithm>
#include <chrono>
#include <deque>
#include <string>

#include "backtest/book_lookups.h"
#include "backtest/fill_copy.h"
#include "backtest/mapping_access.h"
#include "backtest/return_copies.h"
#include "foundation/class_registry.h"
#include "foundation/held_lock.h"
#include "foundation/values.h"
#include "foundation/worker_loop.h"
#include "records/keys.h"
#include "trader/orders/order_fill_summary.h"
#include "trader/orders/order_lookups.h"

namespace py = pybind11;

namespace fxlink::backtest {
namespace {

// How long a fill waits for its order before it is logged, seconds.
constexpr double kTradeOrderWait = 60.0;
// How often parked fills look for their orders, seconds.
constexpr double kParkedPoll = 0.1;

double wall_seconds() {
    using namespace std::chrono;
    return duration<double>(system_clock::now().time_since_epoch()).count();
}

double steady_seconds() {
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

PyObject* nul_character() {
    static PyObject* nul = PyUnicode_FromStringAndSize("\0", 1);
    return nul;
}

std::string joined(const py::handle& record, std::initializer_list<PyObject*> keys) {
    std::string out;
    bool first = true;
    for (PyObject* k : keys) {
        if (!first) out += "_";
        first = false;
        out += values::text_of(item(record, k));
    }
    return out;
}

struct Arrival {
    py::object item;
    double time;
};

struct Parked {
    py::object rsp, trade_id;
    std::string order_key;  // ExchangeID_OrderSysID
    double arrival;
    double parked_at;  // steady clock
    bool logged = false;
};

class TradeReturnCopy {
public:
    TradeReturnCopy(PyObject* self, BacktestSession& st) : self_(self), st_(st) {}

    void run() {
        PyObject* channel = st_.OnRtnTradequeue.ptr();
        for (;;) {
            if (!st_.is_login.load()) {
                py::object item = take(channel, 1.0);
                if (!item) continue;
                if (is_stop_sentinel(item.ptr())) return;
                held_.push_back({item, wall_seconds()});
                continue;
            }
            if (!held_.empty()) {
                Arrival a = std::move(held_.front());
                held_.pop_front();
                handle(a.item, a.time);
                continue;
            }
            retry_parked();
            log_overdue();
            py::object item = take(channel, parked_.empty() ? -1 : kParkedPoll);
            if (!item) continue;
            const double arrival = wall_seconds();
            if (is_stop_sentinel(item.ptr())) return;
            if (!st_.is_login.load()) {  // logged out while waiting: the item waits for the login
                held_.push_back({item, arrival});
                continue;
            }
            handle(item, arrival);
        }
    }

private:
    py::object take(PyObject* channel, double seconds) {
        PyObject* item = seconds < 0 ? workers::take(channel) : workers::take_within(channel, seconds);
        if (item == nullptr) {
            if (PyErr_Occurred()) throw py::error_already_set();
            return py::object();
        }
        return py::reinterpret_steal<py::object>(item);
    }

    double order_wait() const { return py::handle(self_).attr("_trade_order_wait").cast<double>(); }

    void log_overdue() {
        const double wait = order_wait();
        const double now = steady_seconds();
        for (Parked& p : parked_) {
            if (p.logged || now - p.parked_at < wait) continue;
            p.logged = true;
            copy_log(st_, " -成交回报等待对应委托单超过" + values::text_of(py::float_(wait)) +
                              "秒,成交暂存,收到委托单后处理,trade_id:" + values::text_of(p.trade_id) +
                              ",成交:" + values::repr_of(p.rsp) + "\n");
        }
    }

    trader::orders::LookupBooks books() const { return {st_.data_lock, st_.OrderDict, st_.TradeDict}; }

    void handle(const py::object& item, double arrival) {
        py::object rsp = backtest::item(item, keys::rsp);
        if (rsp.is_none() || !values::truthy(rsp)) return;
        py::str trade_id(joined(rsp, {keys::ExchangeID, keys::OrderSysID, keys::TradeID}));
        if (holds(st_.TradeDict, trade_id.ptr())) return;  // a trade is handled once
        {
            locks::HeldLock lock(st_.data_lock);
            if (values::equals(item_or_none(rsp, keys::TradeType), nul_character()))
                set_item(rsp, keys::TradeType, py::handle(keys::zero_code));
            set_item(rsp, keys::FrontID_SessionID,
                     py::str(values::text_of(st_.FrontID) + "_" + values::text_of(st_.SessionID)));
            set_item(rsp, keys::trade_id, trade_id);
            set_item(st_.TradeDict, trade_id.ptr(), rsp);
        }
        const std::string order_key = joined(rsp, {keys::ExchangeID, keys::OrderSysID});
        const bool behind =
            std::any_of(parked_.begin(), parked_.end(), [&](const Parked& p) { return p.order_key == order_key; });
        py::dict order = behind ? py::dict() : trader::orders::order_of_trade(books(), trade_id.ptr());
        if (py::len(order) == 0) {
            parked_.push_back({rsp, trade_id, order_key, arrival, steady_seconds(), false});
            return;
        }
        apply(rsp, trade_id, order, arrival);
    }

    // Parked fills whose order is filed now, in parking order; one still
    // without its order holds back the later fills of that order.
    void retry_parked() {
        std::vector<std::string> blocked;
        for (std::size_t i = 0; i < parked_.size();) {
            Parked& p = parked_[i];
            if (std::find(blocked.begin(), blocked.end(), p.order_key) != blocked.end()) {
                ++i;
                continue;
            }
            py::dict order = trader::orders::order_of_trade(books(), p.trade_id.ptr());
            if (py::len(order) == 0) {
                blocked.push_back(p.order_key);
                ++i;
                continue;
            }
            Parked ready = std::move(p);
            parked_.erase(parked_.begin() + static_cast<std::ptrdiff_t>(i));
            apply(ready.rsp, ready.trade_id, order, ready.arrival);
        }
    }

    static PyObject* item_or_none(const py::object& record, PyObject* key) {
        PyObject* value = PyDict_Check(record.ptr()) ? PyDict_GetItemWithError(record.ptr(), key) : nullptr;
        if (value == nullptr && PyErr_Occurred()) throw py::error_already_set();
        return value != nullptr ? value : Py_None;
    }

    // The order's trades_list (the book's own) and trade_price, unless the
    // order's status is unknown ("a").
    void write_trade_price(const py::dict& order, const py::object& order_id) {
        if (trader::returns::is_code(item(order, keys::OrderStatus).ptr(), 'a')) return;
        locks::HeldLock lock(st_.data_lock);
        py::object trades = trades_of_order(st_, order_id.ptr());
        py::object record = item(st_.OrderDict, order_id.ptr());
        set_item(record, keys::trades_list, trades);
        if (!values::truthy(trades)) return;
        if (!values::truthy(item(record, keys::VolumeTraded))) {
            copy_log(st_, " -委托单成交数量为0,不计算成交均价,order_id:" + values::text_of(order_id) + "\n");
            return;
        }
        trader::orders::write_fill_summary(record.ptr(), order_id.ptr(), py::reinterpret_borrow<py::list>(trades),
                                           [this](const std::string& text) { copy_log(st_, text); });
    }

    void apply(const py::object& rsp, const py::object& trade_id, const py::dict& order, double arrival) {
        FillCopy f;
        f.self = self_;
        f.st = &st_;
        f.rsp = rsp;
        f.trade_id = trade_id;
        f.order = order;
        f.order_id = item(order, keys::order_id);
        f.t = arrival;
        write_trade_price(order, f.order_id);
        f.books = backtest_fill_books(self_, st_, rsp.ptr());
        apply_fill_copy(f);
        refresh_after_fill(f);
    }

    PyObject* self_;
    BacktestSession& st_;
    std::deque<Arrival> held_;
    std::deque<Parked> parked_;
};

PyObject* check_on_rtn_trade(PyObject* self, PyObject*) {
    return boundary::call([&]() -> PyObject* {
        TradeReturnCopy processor(self, state_of(self));
        processor.run();
        Py_RETURN_NONE;
    });
}

PyMethodDef kCheckOnRtnTrade = {"_checkOnRtnTrade", check_on_rtn_trade, METH_NOARGS,
                                "_checkOnRtnTrade($self, /)\n--\n\n"
                                "回报队列,接收所有回报,并对业务数据做相应计算\n"
                                "循环中不能有耗时运算不能阻塞,否则影响其他回报进来"};

}  // namespace

void install_trade_return_copy(py::handle cls) {
    classes::add_native_method(cls, &kCheckOnRtnTrade);
    cls.attr("_trade_order_wait") = py::float_(kTradeOrderWait);
}

}  // namespace fxlink::backtest
