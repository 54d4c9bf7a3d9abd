/*
 * Collects a session's trade returns by order and starts a batch once every leg is filled in equal
 * volume. The base frame takes items off the queue, registers each fill and finds its order, then
 * calls proceed, which adds the trade id to order_trade and has ready_batch judge the whole group.
 * An incomplete group stays in order_trade until a later fill completes it; after the batch the
 * group and the thread's own records are dropped. The shared books are reached under data_lock,
 * while registered_ belongs to this one loop.
 */
#include "trader/returns/trade_return_processor.h"

#include <algorithm>
#include <string>
#include <unordered_map>

#include "foundation/error_boundary.h"
#include "foundation/grown_book.h"
#include "foundation/time_stamps.h"
#include "foundation/values.h"
#include "records/combination_ids.h"
#include "records/keys/common.h"
#include "records/keys/orders.h"
#include "records/keys/positions.h"
#include "trader/orders/order_lookups.h"
#include "trader/returns/detail_closes.h"
#include "trader/returns/trade_batch.h"
#include "trader/returns/trade_return_frame.h"
#include "trader/returns/trade_wake.h"
#include "trader/session/session_log.h"

namespace py = pybind11;

namespace fxlink::trader::returns {
namespace {

// A registered fill not yet applied, held by the thread itself.
struct Registered {
    // A reference of its own, so a pending fill can still be applied when the trade book no longer
    // holds it.
    py::object record;
    // The session's connection count at registration; ready_batch compares it with the count at
    // batch time.
    long long connection;
};

// The frame keeps references to the session's members, so the session must outlive this object.
// The retry_poll of -1 turns polling off: parked fills are retried on a wake-up marker or when a
// later fill finds its order.
class TradeReturnThread : public TradeReturnFrame {
public:
    TradeReturnThread(PyObject* self, TraderSession& st)
        : TradeReturnFrame(self, st.OnRtnTradequeue.ptr(), st.data_lock, st.TradeDict, st.FrontID, st.SessionID,
                           st.is_login, -1),
          st_(st) {}

private:
    bool gone() const override { return st_.shut_down.load(); }

    // The wake-up marker: parked fills are retried once logged in.
    bool woken(const py::object& item) override {
        // Compared by identity, so no real return can be taken for the marker. request_retry only
        // sets a flag; the loop does the retry on a later turn, after any items held from before
        // the login.
        if (item.ptr() != fill_wake_marker()) return false;
        st_.fill_wake_posted.store(false);
        request_retry();
        return true;
    }

    void stored_trade(PyObject* book, PyObject* record, std::uint64_t before) override {
        if (st_.trade_stores) st_.trade_stores->stored(book, record, before);
    }

    void registered(const py::object& trade_id, const py::object& record) override {
        // Called with data_lock held, in the same hold that stores the fill, so the count belongs
        // to the moment the fill entered the book.
        registered_[trade_id.cast<std::string>()] = {record, st_.connections.load()};
    }

    py::dict order_of(const py::object& record, const py::object&) override {
        return orders::order_of_trade_record(st_, record.ptr(), true);
    }

    void log(const std::string& text) override { fill_log(st_, text); }

    void parked_changed(long long delta) override { st_.parked_fills.fetch_add(delta); }

    // The log line, the grouping and, once the order's fills can be applied
    // together, the batch.
    void proceed(const py::object& rsp, const py::object& trade_id, const py::dict& order, double arrival) override {
        py::object order_id = field(order, keys::order_id);
        py::list pending;
        // Outside data_lock: the fill's record does not change once
        // registered, and the order is a copy.
        session_log(st_,
                    stamps::long_form() + " -收到成交回报:" + values::repr_of(rsp) +
                        ",\n对应委托单:" + values::repr_of(order) + "\n",
                    false);
        {
            DataLock lock(st_);
            PyObject* groups = st_.order_trade.ptr();
            PyObject* listed = PyDict_GetItemWithError(groups, order_id.ptr());
            if (listed == nullptr && PyErr_Occurred()) throw py::error_already_set();
            if (listed == nullptr) {
                py::list fresh;
                fresh.append(trade_id);
                set_field(groups, order_id.ptr(), fresh);
                // The dict now owns the list, which keeps this pointer valid once fresh goes out
                // of scope.
                listed = fresh.ptr();
            } else {
                // A trade id is listed once per order; a second entry would count its volume twice
                // in ready_batch.
                const int there = PySequence_Contains(listed, trade_id.ptr());
                if (there < 0) throw py::error_already_set();
                if (there == 0 && PyList_Append(listed, trade_id.ptr()) < 0) throw py::error_already_set();
            }
            // A copy, because the list is walked after the lock is released and order_trade may
            // change by then.
            PyObject* copy = PySequence_List(listed);
            if (copy == nullptr) throw py::error_already_set();
            pending = py::reinterpret_steal<py::list>(copy);
        }
        Batch b;
        // Returning here leaves the group listed, so the next fill of the order judges it again
        // together with the earlier ones.
        if (!ready_batch(b, order, order_id, pending, rsp, arrival)) return;
        run_batch(b);
        {
            DataLock lock(st_);
            // Removed only after the batch has run, so a batch that throws leaves its group in
            // place. The lock was free in the meantime and the entry may be gone already, hence
            // the tolerated KeyError.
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
        // A fill this thread did not register gets the present count and so passes as belonging to
        // the current connection.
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
        b.legs = records::leg_list(b.instrument_id.ptr());
        b.arrival = arrival;
        // Read once so that all fills are measured against the same value. A leg 1 fill registered
        // at count 3 whose leg 2 arrives at count 4 gets applies false, while the leg 2 fill gets
        // true.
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
        // Every leg needs at least one fill: with legs A and B, fills of A alone give {A} against
        // {A, B} and the group waits.
        if (!values::equals(instruments, legs)) return false;

        // The completing fill's price is the starting value for both legs. With two legs the loop
        // overwrites it, and the last listed fill of a leg wins: leg 1 filled at 100 and then 101
        // gives 101, not an average.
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
        // Compares the summed volumes: A filled 2 and 1 against B filled 3 passes, but against B
        // filled 2 the group waits for more fills.
        for (const auto& v : b.volumes)
            if (v.second != b.volumes.front().second) return false;
        return true;
    }

    TraderSession& st_;
    std::unordered_map<std::string, Registered> registered_;
};

PyObject* check_on_rtn_trade(PyObject* self, methods::Args) {
    return boundary::call([&]() -> PyObject* {
        TraderSession* st = session_of(self);
        if (st == nullptr) return nullptr;
        // Lives on this call's stack, so parked fills and registered_ last only as long as the
        // loop; a new call starts with both empty.
        TradeReturnThread thread(self, *st);
        thread.run();
        Py_RETURN_NONE;
    });
}

constexpr methods::Row kTradeReturnProcessorRows[] = {
    {"_checkOnRtnTrade",
     methods::method<check_on_rtn_trade>,
     {},
     "成交回报队列,登记成交,按委托单归集并计算持仓明细、组合持仓明细与资金"},
};

}  // namespace

// A const at namespace scope has internal linkage by default; extern makes the table visible to
// other translation units.
extern const methods::Table trade_return_processor_methods{kTradeReturnProcessorRows};

}  // namespace fxlink::trader::returns
