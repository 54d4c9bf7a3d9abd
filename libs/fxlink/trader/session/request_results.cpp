#include "trader/session/request_results.h"

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "foundation/gil_release.h"
#include "foundation/owned.h"
#include "foundation/time_stamps.h"
#include "foundation/worker_loop.h"
#include "records/keys/calls.h"
#include "records/keys/orders.h"
#include "trader/session/request_builder.h"
#include "trader/session/request_fields.h"
#include "trader/session/session_log.h"

namespace py = pybind11;

namespace fxlink::trader {

// One registered caller's results. The Python objects are only moved while
// the mutex is held and are dropped with the GIL held, outside the mutex.
struct ResultSlot {
    bool order = false;      // an order or cancel: its one result is the OrderSendResult
    bool abandoned = false;  // the caller stopped waiting
    bool claimed = false;    // the order sender is sending it: its result follows
    bool has_outcome = false;
    results::Outcome outcome = results::Outcome::Unanswered;
    bool order_delivered = false;
    Owned query_result;
    Owned order_result;
};

struct RequestResults {
    std::mutex mutex;
    std::condition_variable changed;
    std::unordered_map<long long, ResultSlot> slots;  // destroyed with the session, with the GIL held
    bool closed = false;
};

std::shared_ptr<RequestResults> make_request_results() { return std::make_shared<RequestResults>(); }

namespace {

// The registry's mutex, taken with the GIL released when it is busy. No
// holder of this mutex ever waits for the GIL.
std::unique_lock<std::mutex> lock_registry(RequestResults& r) {
    std::unique_lock<std::mutex> lock(r.mutex, std::defer_lock);
    if (!lock.try_lock()) gil::without_gil([&] { lock.lock(); });
    return lock;
}

// Where one session's results go: its registry, the query in flight, the
// channels of unclaimed results and the log of dropped ones.
struct Targets {
    RequestResults& registry;
    const std::atomic<long long>& last_query;
    PyObject* unclaimed_outcomes;
    PyObject* unclaimed_query_results;
    PyObject* unclaimed_order_results;
    std::function<void(const std::string&)> log;
};

Targets targets_of(TraderSession& st) {
    return {*st.results,
            st.last_query,
            st.unclaimed_outcomes.ptr(),
            st.unclaimed_query_results.ptr(),
            st.unclaimed_order_results.ptr(),
            [&st](const std::string& line) { session_log(st, line); }};
}

Targets targets_of(PipelineState& st) {
    return {*st.results,
            st.last_query,
            st.unclaimed_outcomes.ptr(),
            st.unclaimed_query_results.ptr(),
            nullptr,
            [&st](const std::string& line) { session_log(st, line); }};
}

// A query whose caller gave up after its outcome keeps its slot while it is
// the query in flight, since only that query can still bring a QueryResult
// (to be dropped); then the slot goes. Call with the mutex held.
void prune(const Targets& t, RequestResults& r, std::vector<Owned>& held) {
    const long long in_flight = t.last_query.load();
    for (auto it = r.slots.begin(); it != r.slots.end();) {
        ResultSlot& slot = it->second;
        if (slot.abandoned && !slot.order && slot.has_outcome && it->first != in_flight) {
            held.push_back(std::move(slot.query_result));
            held.push_back(std::move(slot.order_result));
            it = r.slots.erase(it);
        } else {
            ++it;
        }
    }
}

// What became of a result handed to the registry.
enum class Delivery { Delivered, Unclaimed, Dropped };

void log_dropped(const Targets& t, long long request_id, PyObject* result) {
    std::string shown = py::str(py::handle(result));
    t.log(stamps::long_form() + " -请求结果已丢弃,调用方已停止等待,nRequestID:" + std::to_string(request_id) +
          ",结果:" + shown + "\n");
}

void put_on(PyObject* channel, PyObject* item) {
    if (workers::put(channel, item) < 0) throw py::error_already_set();
}

bool is_order_family(PyObject* kw) {
    py::object family = required(kw, keys::reqfunc);
    int same = PyObject_RichCompareBool(family.ptr(), keys::ReqQry, Py_EQ);
    if (same < 0) throw py::error_already_set();
    return same == 0;
}

}  // namespace

namespace results {

BlockingRequest::BlockingRequest(TraderSession& st, PyObject* reqfuncname, PyObject* kw)
    : st_(st), registry_(st.results) {
    set_key(kw, keys::wait_return, Py_True);
    try {
        send_request(st, reqfuncname, kw, [&](long long id) {
            ResultSlot slot;
            slot.order = is_order_family(kw);
            auto lock = lock_registry(*registry_);
            registry_->slots[id] = std::move(slot);
            request_id_ = id;
        });
    } catch (...) {
        if (request_id_ != kNoRequest) {
            auto lock = lock_registry(*registry_);
            registry_->slots.erase(request_id_);
            request_id_ = kNoRequest;
        }
        throw;
    }
}

BlockingRequest::~BlockingRequest() {
    if (request_id_ == kNoRequest) return;
    std::vector<Owned> held;
    {
        auto lock = lock_registry(*registry_);
        auto it = registry_->slots.find(request_id_);
        if (it != registry_->slots.end()) {
            ResultSlot& slot = it->second;
            held.push_back(std::move(slot.query_result));
            held.push_back(std::move(slot.order_result));
            slot.abandoned = true;
            // Nothing more comes after the one result of an order; results
            // that do come for an abandoned slot are dropped.
            if (slot.order && slot.order_delivered) registry_->slots.erase(it);
        }
        prune(targets_of(st_), *registry_, held);
    }
}

Outcome BlockingRequest::wait_outcome() {
    if (request_id_ == kNoRequest) return Outcome::Unanswered;
    RequestResults& r = *registry_;
    Outcome outcome = Outcome::Unanswered;
    gil::without_gil([&] {
        std::unique_lock<std::mutex> lock(r.mutex);
        r.changed.wait(lock, [&] { return r.closed || r.slots[request_id_].has_outcome; });
        const ResultSlot& slot = r.slots[request_id_];
        outcome = slot.has_outcome ? slot.outcome : Outcome::Unanswered;
    });
    return outcome;
}

namespace {

// Waits (GIL released) until the slot's `member` holds a result, the time
// runs out, or, with `until_closed`, the registry closes; takes the result.
py::object take_result(RequestResults& r, long long request_id, Owned ResultSlot::*member, double timeout_seconds,
                       bool until_closed) {
    if (request_id == kNoRequest) return py::object();
    Owned taken;
    gil::without_gil([&] {
        std::unique_lock<std::mutex> lock(r.mutex);
        r.changed.wait_for(lock, std::chrono::duration<double>(timeout_seconds),
                           [&] { return (until_closed && r.closed) || bool(r.slots[request_id].*member); });
        taken = std::move(r.slots[request_id].*member);
    });
    return py::reinterpret_steal<py::object>(taken.release());
}

}  // namespace

py::object BlockingRequest::query_result(double timeout_seconds) {
    return take_result(*registry_, request_id_, &ResultSlot::query_result, timeout_seconds, true);
}

py::object BlockingRequest::order_result(double timeout_seconds) {
    if (request_id_ == kNoRequest) return py::object();
    RequestResults& r = *registry_;
    Owned taken;
    {
        // A caller that sent its order itself finds the result already in
        // its slot: taken without giving up the GIL, which another thread
        // could then hold past the call's return.
        auto lock = lock_registry(r);
        auto it = r.slots.find(request_id_);
        if (it != r.slots.end() && it->second.order_result) taken = std::move(it->second.order_result);
    }
    if (taken) return py::reinterpret_steal<py::object>(taken.release());
    gil::without_gil([&] {
        std::unique_lock<std::mutex> lock(r.mutex);
        auto arrived = [&] { return bool(r.slots[request_id_].order_result); };
        r.changed.wait_for(lock, std::chrono::duration<double>(timeout_seconds), arrived);
        ResultSlot& slot = r.slots[request_id_];
        if (!slot.order_result) {
            if (slot.claimed)
                r.changed.wait(lock, [&] { return r.closed || arrived(); });
            else
                slot.abandoned = true;  // the sender's claim now fails: never sent
        }
        taken = std::move(slot.order_result);
    });
    return py::reinterpret_steal<py::object>(taken.release());
}

namespace {

void deliver_outcome(const Targets& t, long long request_id, Outcome outcome, PyObject* shown_unclaimed) {
    RequestResults& r = t.registry;
    Delivery delivery = Delivery::Unclaimed;
    std::vector<Owned> held;
    {
        auto lock = lock_registry(r);
        auto it = r.slots.find(request_id);
        if (it != r.slots.end()) {
            delivery = it->second.abandoned ? Delivery::Dropped : Delivery::Delivered;
            it->second.has_outcome = true;
            it->second.outcome = outcome;
        }
        prune(t, r, held);
    }
    held.clear();
    if (delivery == Delivery::Delivered) r.changed.notify_all();
    PyObject* shown = shown_unclaimed != nullptr ? shown_unclaimed : outcome == Outcome::Success ? Py_True : Py_None;
    if (delivery == Delivery::Unclaimed) put_on(t.unclaimed_outcomes, shown);
    if (delivery == Delivery::Dropped) log_dropped(t, request_id, shown);
}

}  // namespace

void put_outcome(TraderSession& st, long long request_id, Outcome outcome) {
    deliver_outcome(targets_of(st), request_id, outcome, nullptr);
}

void put_outcome(PipelineState& st, long long request_id, Outcome outcome, PyObject* shown) {
    deliver_outcome(targets_of(st), request_id, outcome, shown);
}

void put_order_result(TraderSession& st, long long request_id, PyObject* result) {
    const Targets t = targets_of(st);
    RequestResults& r = t.registry;
    Delivery delivery = Delivery::Unclaimed;
    Owned held = Owned::borrow(result);
    Owned replaced;
    {
        auto lock = lock_registry(r);
        auto it = r.slots.find(request_id);
        if (it != r.slots.end()) {
            if (it->second.abandoned) {
                delivery = Delivery::Dropped;
                r.slots.erase(it);
            } else {
                delivery = Delivery::Delivered;
                replaced = std::move(it->second.order_result);
                it->second.order_result = std::move(held);
                it->second.order_delivered = true;
            }
        }
    }
    replaced.reset();
    if (delivery == Delivery::Delivered) {
        r.changed.notify_all();
        return;
    }
    if (delivery == Delivery::Unclaimed) put_on(t.unclaimed_order_results, result);
    if (delivery == Delivery::Dropped) log_dropped(t, request_id, result);
}

bool claim_order(TraderSession& st, long long request_id) {
    RequestResults& r = *st.results;
    auto lock = lock_registry(r);
    auto it = r.slots.find(request_id);
    if (it == r.slots.end()) return true;
    if (it->second.abandoned) {
        r.slots.erase(it);
        return false;
    }
    it->second.claimed = true;
    return true;
}

void close_results(TraderSession& st) {
    RequestResults& r = *st.results;
    {
        auto lock = lock_registry(r);
        r.closed = true;
    }
    r.changed.notify_all();
}

}  // namespace results

namespace {

void deliver_query_result(const Targets& t, PyObject* request_id, PyObject* data) {
    const long long id = PyLong_Check(request_id) ? PyLong_AsLongLong(request_id) : kNoRequest;
    if (id == -1 && PyErr_Occurred()) PyErr_Clear();
    RequestResults& r = t.registry;
    Delivery delivery = Delivery::Unclaimed;
    Owned held = Owned::borrow(data);
    Owned replaced;
    {
        auto lock = lock_registry(r);
        auto it = r.slots.find(id);
        if (it != r.slots.end()) {
            if (it->second.abandoned) {
                delivery = Delivery::Dropped;
            } else {
                delivery = Delivery::Delivered;
                replaced = std::move(it->second.query_result);
                it->second.query_result = std::move(held);
            }
        }
    }
    replaced.reset();
    if (delivery == Delivery::Delivered) {
        r.changed.notify_all();
        return;
    }
    if (delivery == Delivery::Unclaimed) put_on(t.unclaimed_query_results, data);
    if (delivery == Delivery::Dropped) log_dropped(t, id, data);
}

}  // namespace

void put_query_result(TraderSession& st, PyObject* request_id, PyObject* data) {
    deliver_query_result(targets_of(st), request_id, data);
}

void put_query_result(PipelineState& st, PyObject* request_id, PyObject* data) {
    deliver_query_result(targets_of(st), request_id, data);
}

}  // namespace fxlink::trader
