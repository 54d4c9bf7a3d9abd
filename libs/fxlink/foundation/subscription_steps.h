// Subscription commands on a trading session's command channel, the steps
// both sessions share: "Subscribe" is forwarded to the market-data session
// as it came; "UnSubscribe" is forwarded only for the instruments with a
// cached quote and no position record, which then lose their cached quote
// and snapshot and join the unsubscribed ids. Neither is answered; without a
// Subscribequeue both are ignored.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "foundation/command_dispatch.h"

namespace fxlink::commands {

// The session's books the steps read and change (borrowed).
struct SubscriptionBooks {
    PyObject* subscribe_queue;  // None: subscription commands are ignored
    PyObject* quotes;           // _Quote
    PyObject* positions;        // _Position
    PyObject* snapshots;        // _DepthMarketData
    PyObject* unsubscribed;     // _UnsubQuote (set)
    PyObject* lock;             // data_lock, held while the books are read and changed
    // A Subscribe also takes its ids out of the unsubscribed ids.
    bool subscribe_clears_unsubscribed;
};

// The books of a session state that names them as both sessions do
// (Subscribequeue, Quote, Position, DepthMarketData, UnsubQuote, data_lock).
template <class Session>
SubscriptionBooks subscription_books(Session& st, bool subscribe_clears_unsubscribed) {
    return SubscriptionBooks{st.Subscribequeue.ptr(),      st.Quote.ptr(),      st.Position.ptr(),
                             st.DepthMarketData.ptr(),     st.UnsubQuote.ptr(), st.data_lock.ptr(),
                             subscribe_clears_unsubscribed};
}

// Handles `message` (a dict) when it holds "Subscribe" or "UnSubscribe" and
// returns true; false for any other message. A command's value is its list
// of ids, or one id; a command whose ids cannot be used (an id that is no
// dict key) is logged and dropped. Raises pybind11::error_already_set when a
// channel put or the log fails.
bool handle_subscription(const SubscriptionBooks& books, CommandSession& session, PyObject* message);

}  // namespace fxlink::commands
