// The backtest session's command thread: the shared dispatch over the
// backtest's own command table, answers on ans_queue, its own subscription
// steps (a Subscribe leaves the unsubscribed ids as they are).
#pragma once

#include <pybind11/pybind11.h>

#include "foundation/method_table.h"
#include "foundation/owned.h"

namespace fxlink::backtest {

struct BacktestSession;
class HookErrors;

// The object that wakes an ended session's command thread from its wait on
// Reqqueue (after_run_commands.h); every command loop passes over it, as it
// may be left in a channel a client goes on using. Borrowed, made at class
// build.
PyObject* command_wake();

// Runs `message` (a command taken from Reqqueue after the run) as the
// command thread runs its commands; a command that filled an order has
// order.csv rewritten before its answer is sent. Raises
// pybind11::error_already_set for faults of the log or the answer channel.
void run_command_after_run(PyObject* self, BacktestSession& st, PyObject* message);

// _ReqOperation.
extern const methods::Table command_thread_methods;

// Makes the command thread's wake object and interns the command table's
// texts.
void install_command_table(pybind11::handle cls);

// Runs the first command waiting in Reqqueue on the calling thread, as the
// command thread would run it next, when that thread waits idle on Reqqueue
// with nothing held: a client that waits for the answer to the command it
// has just sent then gets it without two thread wake-ups. True when one ran.
// Call with the GIL held; an error the command raises (an interrupt) passes
// on.
bool run_waiting_command(PyObject* self, BacktestSession& st);

// The demand hook of the client's answer channel, while the replay runs: a
// take of it (or an emptiness test) that finds it empty runs the command
// waiting in Reqqueue there and then (run_waiting_command), so that a
// client that sends a command and waits for its answer is answered without
// a thread wake-up. Errors go to `errors` (hook_errors.h).
class CommandHook {
public:
    CommandHook(PyObject* self, BacktestSession& st, HookErrors& errors) : self_(self), st_(st), errors_(errors) {}
    ~CommandHook() {
        if (PyGILState_Check()) uninstall();
    }
    CommandHook(const CommandHook&) = delete;
    CommandHook& operator=(const CommandHook&) = delete;

    // Sets the hook on the client's answer channel as Notify holds it now,
    // unless that is `quotes` (the quote channel's hook is the feeder's).
    void install(PyObject* quotes);
    // Clears it. With the GIL held.
    void uninstall();

private:
    static int hook(void* context, PyObject* channel);

    PyObject* self_;  // the session
    BacktestSession& st_;
    HookErrors& errors_;
    Owned answers_;  // the channel that holds the hook
};

}  // namespace fxlink::backtest
