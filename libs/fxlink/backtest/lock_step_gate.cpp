#include "backtest/lock_step_gate.h"

#include <pybind11/pybind11.h>

#include "records/keys/codes.h"
#include "records/keys/session.h"
#include "records/notify_routing.h"

namespace py = pybind11;

namespace fxlink::backtest {
namespace {

// True when `channel` is None or its `empty` answers true.
bool none_or_empty(PyObject* channel) {
    if (channel == nullptr || channel == Py_None) return true;
    py::object answer = py::reinterpret_steal<py::object>(PyObject_CallMethodNoArgs(channel, keys::empty_method));
    if (!answer) throw py::error_already_set();
    const int truth = PyObject_IsTrue(answer.ptr());
    if (truth < 0) throw py::error_already_set();
    return truth == 1;
}

}  // namespace

bool LockStepGate::module_clear(const BacktestSession& st) {
    // Every quote put on the internal channel (by the feeder or the quote
    // lookup, counted before the put) has been finished: its pushes are sent.
    if (st.quote_items_done.load() < st.quote_items_put.load()) return false;
    // The command thread waits idle on Reqqueue (and no take of the answer
    // channel runs a command in its place), or has ended.
    return st.command_thread_ended.load() || (st.command_thread_idle.load() && !st.command_inline.load());
}

LockStepGate::State LockStepGate::test() const {
    if (!module_clear(st_)) return State::Module;
    py::object quotes = records::notify_channel(st_.Notify, keys::quote_queue);
    const bool client_done = quotes && quotes.ptr() == st_.hooked_quotes
                                 ? st_.client_came_back.load()
                                 : none_or_empty(quotes ? quotes.ptr() : nullptr);
    if (!client_done) return State::Client;
    // The internal channel is empty of the module's quotes once every quote
    // put is finished (module_clear); an item of another kind there goes to
    // the quote thread before any quote released next (release_quote).
    if (!st_.command_thread_ended.load() && !none_or_empty(st_.Reqqueue.ptr())) return State::Client;
    return State::Open;
}

}  // namespace fxlink::backtest
