// The replay's lock step: the next quote may go once the quote thread has
// finished every quote put (so the internal quote channel holds none),
// every command the client sent has been answered and the client has taken
// what was pushed to its quote channel. The client's side is read through the
// channel contract (its quote channel's `empty`), or, where the feeder has
// set that channel's demand hook, as the client having come back for more:
// then a client that thinks over a quote, however long, is answered before
// the next quote is marked.
#pragma once

#include "backtest/session_state.h"

namespace fxlink::backtest {

class LockStepGate {
public:
    enum class State {
        Open,    // the next quote may go
        Module,  // the quote thread or the command thread is still at work
        Client,  // the client (or a channel of its) is not done yet
    };

    explicit LockStepGate(BacktestSession& st) : st_(st) {}

    // The test, with the GIL held: the module's own part first, then the
    // client's quote channel (looked up afresh in Notify; none counts as
    // empty) and Reqqueue. Throws
    // pybind11::error_already_set.
    State test() const;

    // The module's own part, from atomics (callable without the GIL).
    static bool module_clear(const BacktestSession& st);

private:
    BacktestSession& st_;
};

}  // namespace fxlink::backtest
