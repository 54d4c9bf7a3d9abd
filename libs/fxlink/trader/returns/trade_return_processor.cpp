#include "trader/returns/trade_return_processor.h"

#include <algorithm>
#include <chrono>
#include <deque>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "foundation/class_registry.h"
#include "foundation/error_boundary.h"
#include "foundation/stop_sentinel.h"
#include "foundation/time_stamps.h"
#include "foundation/values.h"
#include "foundation/worker_loop.h"
#include "records/keys.h"
#include "trader/orders/order_lookups.h"
#include "trader/rates/instrument_kinds.h"
#include "trader/returns/detail_closes.h"
#include "trader/returns/trade_batch.h"
#include "trader/returns/trade_wake.h"
#include "trader/session/session_log.h"

namespace py = pybind11;

namespace fxlink::trader::returns {
namespace {

// How long a fill waits for its order before it is logged, seconds: the class
// attribute _trade_order_wait, read at each test so tests can shorten it.
constexpr double kTradeOrderWait = 60.0;

double trade_order_wait_seconds(PyObject* self) { return py::handle(self).attr("_trade_order_wait").cast<double>(); }

// Wall-clock seconds since the epoch, as time.time() gives them.
double wall_seconds() {
    using namespace std::chrono;
    return duration<double>(system_clock::now().time_since_epoch()).count();
}

double steady_seconds() {
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

// The NUL character some fronts send as TradeType.
PyObject* nul_character() {
    static PyObject* nul = PyUnicode_FromStringAndSize("\0", 1);
    return nul;
}

// The fields' texts joined by "_".
std::string joined(PyObject* record, std::initializer_list<PyObject*> keys) {
    std::string out;
    bool first = true;
    for (PyObject* k : keys) {
        if (!first) out += "_";
        first = false;
        out += values::text_of(field(record, k));
    }
    return out;
}

struct Arrival {
    py::object item;
    double time;
};

// A registered fill whose order the book did not hold yet.
struct Parked {
    py::object record;
    py::object trade_id;
    std::string order_key;  // ExchangeID_OrderSysID: later fills of the same order wait behind it
    double arrival;
    double parked_at;  // steady clock
    bool logged = false;
};

// A registered fill not yet applied, held by the thread itself.
struct Registered {
    py::object record;
    long long connection;
};

class TradeReturnThread {
public:
    TradeReturnThread(PyObject* self, TraderSession& st) : self_(self), st_(st) {}

    // The thread body: None at the StopSentinel or when the session has shut
    // down while logged out; throws on a failure.
    void run() {
        PyObject* channel = st_.OnRtnTradequeue.ptr();
        for (;;) {
            if (!st_.is_login.load()) {
                if (st_.shut_down.load()) return;
                py::object item = take(channel, 1.0);
                if (!item) continue;
                if (is_stop_sentinel(item.ptr())) return;
                if (woken(item)) continue;
                held_.push_back({item, wall_seconds()});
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
            log_overdue();
            py::object item = take(channel, next_deadline());
            if (!item) continue;
            const double arrival = wall_seconds();
            if (is_stop_sentinel(item.ptr())) return;
            if (woken(item)) continue;
            if (!st_.is_login.load()) {  // logged out while waiting: the item waits for the next login
                held_.push_back({item, arrival});
                continue;
            }
            handle(item, arrival);
        }
    }

private:
    // The next item within `seconds` (< 0: without limit); empty when none came.
    py::object take(PyObject* channel, double seconds) {
        PyObject* item = seconds < 0 ? workers::take(channel) : workers::take_within(channel, seconds);
        if (item == nullptr) {
            if (PyErr_Occurred()) throw py::error_already_set();
            return py::object();
        }
        return py::reinterpret_steal<py::object>(item);
    }

    // The wake-up marker: parked fills are retried once logged in.
    bool woken(const py::object& item) {
        if (item.ptr() != fill_wake_marker()) return false;
        st_.fill_wake_posted.store(false);
        retry_due_ = true;
        return true;
    }

    double order_wait() const { return trade_order_wait_seconds(self_); }

    // Seconds until the first parked fill not yet logged is overdue; -1 when
    // none waits.
    double next_deadline() const {
        double first = -1;
        const double wait = order_wait();
        for (const Parked& p : parked_) {
            if (p.logged) continue;
            const double due = p.parked_at + wait;
            if (first < 0 || due < first) first = due;
        }
        if (first < 0) return -1;
        return std::max(first - steady_seconds(), 0.001);
    }

    void log_overdue() {
        const double wait = order_wait();
        const double now = steady_seconds();
        for (Parked& p : parked_) {
            if (p.logged || now - p.parked_at < wait) continue;
            p.logged = true;
            fill_log(st_, " -成交回报等待对应委托单超过" + values::text_of(py::float_(wait)) +
                              "秒,成交暂存,收到委托单后处理,trade_id:" + values::text_of(p.trade_id) +
                              ",成交:" + values::repr_of(p.record) + "\n");
        }
    }

    void handle(const py::object& item, double arrival) {
        py::object rsp = field(item, keys::rsp);
        if (rsp.is_none() || !values::truthy(rsp)) return;
        py::object trade_id = register_fill(rsp);
        if (!trade_id) return;
        const std::string order_key = joined(rsp.ptr(), {keys::ExchangeID, keys::OrderSysID});
        for (const Parked& p : parked_) {
            if (p.order_key == order_key) {
                park(rsp, trade_id, order_key, arrival);
                return;
            }
        }
        py::dict order = order_or_park(rsp, trade_id, order_key, arrival);
        if (py::len(order) != 0) proceed(rsp, trade_id, order, arrival);
    }

    // Stores the fill as a TradeRecord unless its trade_id is registered: the
    // test and the store in one hold, so a fill the trade query loaded too is
    // applied once. The trade_id, or empty for a fill seen before.
    py::object register_fill(const py::object& rsp) {
        DataLock lock(st_);
        py::str trade_id(joined(rsp.ptr(), {keys::ExchangeID, keys::OrderSysID, keys::TradeID}));
        const int known = PyDict_Contains(st_.TradeDict.ptr(), trade_id.ptr());
        if (known < 0) throw py::error_already_set();
        if (known == 1) return py::object();
        PyObject* type = PyDict_GetItemWithError(rsp.ptr(), keys::TradeType);
        if (type == nullptr && PyErr_Occurred()) throw py::error_already_set();
        if (type != nullptr && values::equals(type, nul_character()))
            set_field(rsp, keys::TradeType, py::handle(keys::zero_code));
        set_field(rsp, keys::FrontID_SessionID,
                  py::str(values::text_of(st_.FrontID) + "_" + values::text_of(st_.SessionID)));
        set_field(rsp, keys::trade_id, trade_id);
        set_field(st_.TradeDict, trade_id.ptr(), rsp);
        registered_[trade_id.cast<std::string>()] = {rsp, st_.connections.load()};
        return trade_id;
    }

    // The order of the fill, or empty after parking the fill. The lookup and
    // the parked count change in one hold, so an order filed meanwhile either
    // is found or sees the count and wakes the thread.
    py::dict order_or_park(const py::object& rsp, const py::object& trade_id, const std::string& order_key,
                           double arrival) {
        DataLock lock(st_);
        py::dict order = orders::order_of_trade_record(st_, rsp.ptr());
        if (py::len(order) == 0) park(rsp, trade_id, order_key, arrival);
        return order;
    }

    void park(const py::object& rsp, const py::object& trade_id, const std::string& order_key, double arrival) {
        parked_.push_back({rsp, trade_id, order_key, arrival, steady_seconds(), false});
        st_.parked_fills.fetch_add(1);
    }

    // Applies the parked fills whose order is filed now, in parking order; a
    // fill whose order is still missing holds back the later fills of its
    // order system id.
    void retry_parked() {
        std::vector<std::string> blocked;
        for (std::size_t i = 0; i < parked_.size();) {
            Parked& p = parked_[i];
            if (std::find(blocked.begin(), blocked.end(), p.order_key) != blocked.end()) {
                ++i;
                continue;
            }
            py::dict order;
            {
                DataLock lock(st_);
                order = orders::order_of_trade_record(st_, p.record.ptr());
            }
            if (py::len(order) == 0) {
                blocked.push_back(p.order_key);
                ++i;
                continue;
            }
            Parked ready = std::move(p);
            parked_.erase(parked_.begin() + static_cast<std::ptrdiff_t>(i));
            st_.parked_fills.fetch_sub(1);
            proceed(ready.record, ready.trade_id, order, ready.arrival);
        }
    }

    // The log line, the grouping and, once the order's fills can be applied
    // together, the batch.
    void proceed(const py::object& rsp, const py::object& trade_id, const py::dict& order, double arrival) {
        py::object order_id = field(order, keys::order_id);
        py::list pending;
        {
            DataLock lock(st_);
            session_log(st_,
                        stamps::long_form() + " -收到成交回报:" + values::repr_of(rsp) +
                            ",\n对应委托单:" + values::repr_of(order) + "\n",
                        false);
            PyObject* groups = st_.order_trade.ptr();
            PyObject* listed = PyDict_GetItemWithError(groups, order_id.ptr());
            if (listed == nullptr && PyErr_Occurred()) throw py::error_already_set();
            if (listed == nullptr) {
                py::list fresh;
                fresh.append(trade_id);
                set_field(groups, order_id.ptr(), fresh);
                listed = fresh.ptr();
            } else {
                const int there = PySequence_Contains(listed, trade_id.ptr());
                if (there < 0) throw py::error_already_set();
                if (there == 0 && PyList_Append(listed, trade_id.ptr()) < 0) throw py::error_already_set();
            }
            PyObject* copy = PySequence_List(listed);
            if (copy == nullptr) throw py::error_already_set();
            pending = py::reinterpret_steal<py::list>(copy);
        }
        Batch b;
        if (!ready_batch(b, order, order_id, pending, rsp, arrival)) return;
        run_batch(b);
        {
            DataLock lock(st_);
            if (PyDict_DelItem(st_.order_trade.ptr(), order_id.ptr()) < 0) {
                if (!PyErr_ExceptionMatches(PyExc_KeyError)) throw py::error_already_set();
                PyErr_Clear();
            }
        }
        for (const PendingFill& f : b.fills) registered_.erase(f.trade_id.cast<std::string>());
    }

    // The pending fills' records: the thread's own, else the trade book's.
    py::object pending_record(const py::handle& trade_id, long long& connection) {
        auto it = registered_.find(trade_id.cast<std::string>());
        if (it != registered_.end()) {
            connection = it->second.connection;
            return it->second.record;
        }
        connection = st_.connections.load();
        DataLock lock(st_);
        return field(st_.TradeDict.ptr(), trade_id.ptr());
    }

    // Fills the batch state; false while the order's fills cannot be applied
    // together (not every leg filled, or the legs in unequal volume).
    bool ready_batch(Batch& b, const py::dict& order, const py::object& order_id, const py::list& pending,
                     const py::object& completing, double arrival) {
        b.self = self_;
        b.st = &st_;
        b.books = live_fill_books(self_, st_);
        b.order = order;
        b.order_id = order_id;
        b.instrument_id = field(order, keys::InstrumentID);
        b.legs = rates::leg_list(b.instrument_id.ptr());
        b.arrival = arrival;
        const long long current = st_.connections.load();
        py::set instruments;
        for (py::handle trade_id : pending) {
            long long connection = 0;
            py::object record = pending_record(trade_id, connection);
            b.fills.push_back({py::reinterpret_borrow<py::object>(trade_id), record, connection == current});
            instruments.add(field(record, keys::InstrumentID));
        }
        py::set legs;
        for (const py::object& leg : b.legs) legs.add(leg);
        if (!values::equals(instruments, legs)) return false;

        b.price_leg1 = b.price_leg2 = field(completing, keys::Price);
        for (const PendingFill& f : b.fills) {
            py::object instrument = field(f.record, keys::InstrumentID);
            const long long volume = count_of(f.record.ptr(), keys::Volume);
            auto entry = std::find_if(b.volumes.begin(), b.volumes.end(),
                                      [&](const auto& v) { return values::equals(v.first, instrument); });
            if (entry == b.volumes.end())
                b.volumes.emplace_back(instrument, volume);
            else
                entry->second += volume;
            if (b.legs.size() > 1) {
                if (values::equals(instrument, b.legs[0])) b.price_leg1 = field(f.record, keys::Price);
                if (values::equals(instrument, b.legs[1])) b.price_leg2 = field(f.record, keys::Price);
            }
        }
        for (const auto& v : b.volumes)
            if (v.second != b.volumes.front().second) return false;
        return true;
    }

    PyObject* self_;
    TraderSession& st_;
    std::deque<Arrival> held_;
    std::deque<Parked> parked_;
    std::unordered_map<std::string, Registered> registered_;
    bool retry_due_ = false;
};

PyObject* check_on_rtn_trade(PyObject* self, PyObject*) {
    return boundary::call([&]() -> PyObject* {
        TraderSession* st = session_of(self);
        if (st == nullptr) return nullptr;
        TradeReturnThread thread(self, *st);
        thread.run();
        Py_RETURN_NONE;
    });
}

PyMethodDef check_on_rtn_trade_def = {"_checkOnRtnTrade", check_on_rtn_trade, METH_NOARGS,
                                      "_checkOnRtnTrade($self, /)\n--\n\n"
                                      "成交回报队列,登记成交,按委托单归集并计算持仓明细、组合持仓明细与资金"};

}  // namespace

void install_trade_return_processor(py::handle cls) {
    classes::add_native_method(cls, &check_on_rtn_trade_def);
    cls.attr("_trade_order_wait") = py::float_(kTradeOrderWait);
}

}  // namespace fxlink::trader::returns
