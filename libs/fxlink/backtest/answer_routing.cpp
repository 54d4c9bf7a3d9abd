/*
 * Sends messages to the client's channels in two ways. req_back routes one message and puts a deep
 * copy at once, while a PushBatch routes and copies as messages are added and puts them on their
 * channels only in send. Both choose the channel through route and report each put to sent_to,
 * which keeps the session's delivery state. A message without a channel is dropped silently,
 * except for one log line about quotes.
 */
#include "backtest/answer_routing.h"

#include "backtest/mapping_access.h"
#include "backtest/method_calls.h"
#include "foundation/held_lock.h"
#include "foundation/time_stamps.h"
#include "records/deep_copy.h"
#include "records/keys/codes.h"
#include "records/keys/instruments.h"
#include "records/keys/market_data.h"
#include "records/keys/session.h"
#include "records/notify_routing.h"

namespace py = pybind11;

namespace fxlink::backtest {
namespace {

PyObject* ReqBack(BacktestSession& st, Args a) {
    req_back(st, a[0], a[1]);
    Py_RETURN_NONE;
}

constexpr methods::Row kAnswerRoutingRows[] = {
    {"ReqBack",
     methods::method<ReqBack>,
     {methods::arg("data"), methods::arg("rtn")},
     "TraderBackTestApi.ReqBack(self, data, rtn)\n\n"
     "把数据的深拷贝发送给客户端: rtn为真时推送(行情及回测结束标记到quote_queue,其余到rtn_queue),"
     "否则应答到ans_queue"},
};

// The channel `data` goes to, or an empty object when it is dropped; `wakes`
// tells whether it is one the client waits on for its next item (its quote
// or answer channel; rtn_queue is read as it goes).
py::object route(BacktestSession& st, PyObject* data, PyObject* rtn, bool& wakes) {
    const int is_push = PyObject_IsTrue(rtn);
    if (is_push < 0) throw py::error_already_set();
    wakes = true;
    if (!is_push) return records::notify_channel(st.Notify, keys::ans_queue);
    py::object pushes = records::notify_channel(st.Notify, keys::rtn_queue);
    // Without rtn_queue every push is dropped here, quotes included, before quote_queue is looked
    // up.
    if (!pushes) return pushes;
    if (!holds(data, keys::quote) && !holds(data, keys::backtestfinished)) {
        wakes = false;
        return pushes;
    }
    py::object quotes = records::notify_channel(st.Notify, keys::quote_queue);
    // The exchange lets only the first dropped quote of the session write the log line.
    if (!quotes && !st.quote_drop_logged.exchange(true)) session_log(st, stamps::long_form() + records::kQuoteDropText);
    return quotes;
}

// After a put on `channel`: the client has something to take there.
void sent_to(BacktestSession& st, PyObject* channel, bool wakes) {
    if (channel == st.hooked_quotes) st.client_came_back.store(false);
    if (wakes) st.client_deliveries.fetch_add(1);
}

}  // namespace

void req_back(BacktestSession& st, PyObject* data, PyObject* rtn) {
    bool wakes = false;
    py::object target = route(st, data, rtn, wakes);
    if (!target) return;
    records::put_copy(st.data_lock, target, data);
    sent_to(st, target.ptr(), wakes);
}

// Two generations: what is in newer_ survives this call as older_ and is destroyed by the next
// one.
void KeptPushes::let_go_oldest() {
    older_.clear();
    older_.swap(newer_);
}

void KeptPushes::clear() {
    older_.clear();
    newer_.clear();
}

// Routing comes first, so a dropped message costs no copy. The copy is taken under data_lock now,
// so changes to data before send do not reach the client.
void PushBatch::add(PyObject* data, PyObject* rtn) {
    bool wakes = false;
    py::object target = route(st_, data, rtn, wakes);
    if (!target) return;
    locks::HeldLock lock(st_.data_lock);
    PyObject* copy = records::deep_copy(data);
    if (copy == nullptr) throw py::error_already_set();
    items_.push_back({std::move(target), py::reinterpret_steal<py::object>(copy), wakes});
}

void PushBatch::push(PyObject* kind, PyObject* payload) {
    py::dict message;
    message[py::handle(kind)] = py::handle(payload);
    message[py::handle(keys::return_)] = py::handle(Py_True);
    add(message.ptr(), Py_True);
}

// Unlike push, queues the payload itself without a deep copy, so the caller must not change it
// afterwards.
void PushBatch::push_copy(PyObject* kind, py::object payload) {
    py::dict message;
    message[py::handle(kind)] = payload;
    message[py::handle(keys::return_)] = py::handle(Py_True);
    bool wakes = false;
    py::object target = route(st_, message.ptr(), Py_True, wakes);
    if (target) items_.push_back({std::move(target), std::move(message), wakes});
}

void PushBatch::send(KeptPushes* kept) {
    // The batch is emptied before the first put, so a put that raises discards the remaining
    // messages rather than leaving them for the next send.
    std::vector<Item> items;
    items.swap(items_);
    if (kept != nullptr) kept->let_go_oldest();
    for (Item& item : items) {
        PyObject* done = PyObject_CallMethodOneArg(item.channel.ptr(), keys::put, item.copy.ptr());
        if (done == nullptr) throw py::error_already_set();
        Py_DECREF(done);  // put's None
        sent_to(st_, item.channel.ptr(), item.wakes);
        // Keeping a reference here means the client's dropping the message does not destroy it;
        // without kept, the batch's reference ends with this call.
        if (kept != nullptr) kept->keep(Owned::of(std::move(item.copy)));
    }
}

void push(BacktestSession& st, PyObject* kind, PyObject* payload) {
    py::dict message;
    message[py::handle(kind)] = py::handle(payload);
    message[py::handle(keys::return_)] = py::handle(Py_True);
    req_back(st, message.ptr(), Py_True);
}

extern const methods::Table answer_routing_methods{kAnswerRoutingRows};

}  // namespace fxlink::backtest
