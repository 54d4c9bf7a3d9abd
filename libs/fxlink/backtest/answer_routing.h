// ReqBack of the backtest trading session: pushes go to rtn_queue, quote
// pushes and the end-of-replay marker to quote_queue, answers and the
// LoginNotice to ans_queue; each leaves as a deep copy taken at the call.
#pragma once

#include <pybind11/pybind11.h>

#include <utility>
#include <vector>

#include "backtest/session_state.h"
#include "foundation/method_table.h"
#include "foundation/owned.h"

namespace fxlink::backtest {

// ReqBack(data, rtn): `rtn` true (any true value) routes a push: without
// rtn_queue in Notify it is dropped; one holding "quote" or
// "backtestfinished" goes to quote_queue, and is dropped (the first drop
// logged) when Notify has no quote_queue; any other to rtn_queue. `rtn`
// false routes to ans_queue, dropped without one. The copy is taken under
// data_lock, the put made outside it. Raises pybind11::error_already_set.
void req_back(BacktestSession& st, PyObject* data, PyObject* rtn);

// Sends the PushMessage {kind: payload, "return": True} through req_back.
void push(BacktestSession& st, PyObject* kind, PyObject* payload);

// The pushes of a thread's last two quote passes, let go two passes later.
// By then the client has let go of them too (it has taken the next quote),
// so the last reference is this thread's and they are freed here, in memory
// this thread reuses at once, and not on the client's thread: where the two
// run on two processors, each freeing would move the memory across and back
// again, a cost as large as the rest of a quote's hand-over.
class KeptPushes {
public:
    // Lets go of the pushes kept two passes ago (call before the next pass's
    // puts, while the client waits).
    void let_go_oldest();
    void keep(Owned message) { newer_.push_back(std::move(message)); }
    // Lets go of all (with the GIL held).
    void clear();

private:
    std::vector<Owned> older_, newer_;
};

// Pushes made while data_lock is held and put after it is released, in the
// order they were added: each is routed as req_back routes it and copied
// when it is added, so later changes of the books do not reach it.
class PushBatch {
public:
    explicit PushBatch(BacktestSession& st) : st_(st) {}
    PushBatch(const PushBatch&) = delete;
    PushBatch& operator=(const PushBatch&) = delete;

    // As req_back(data, rtn), the put deferred to send().
    void add(PyObject* data, PyObject* rtn);
    // {kind: payload, "return": True} as a push.
    void push(PyObject* kind, PyObject* payload);
    // The same with a payload that is already the caller's own copy.
    void push_copy(PyObject* kind, pybind11::object payload);
    // Puts every copy on its channel, in order; `kept` (optional) keeps them
    // for two passes (KeptPushes). Call without data_lock.
    void send(KeptPushes* kept = nullptr);

private:
    struct Item {
        pybind11::object channel, copy;
        bool wakes;  // the client waits on `channel` for its next item
    };
    BacktestSession& st_;
    std::vector<Item> items_;
};

extern const methods::Table answer_routing_methods;

}  // namespace fxlink::backtest
