// The requests of the login chain, by connection. Each connection starts a
// new chain (OnFrontConnected); the chain's requests are registered with the
// connection they belong to, so the query sender can retry a failed step in
// place before the chain moves on, drop a step that a newer connection has
// made obsolete, and stop the chain when a step has failed for good.
#pragma once

#include <pybind11/pybind11.h>

#include <memory>

#include "trader/session/session_state.h"

namespace fxlink::trader {

// The per-session registry (TraderSession::chain).
std::shared_ptr<LoginChainSteps> make_login_chain_steps();

namespace chain {

// A new connection: a new chain begins; steps of earlier ones are obsolete.
void begin(TraderSession& st);

// Queues `reqfuncname` with `kw` through the request builder as a step of
// the current chain. Raises pybind11::error_already_set as the builder does.
void queue_step(TraderSession& st, PyObject* reqfuncname, PyObject* kw);

enum class Step {
    none,      // not a step of the login chain
    current,   // a step of the chain of the current connection
    obsolete,  // a step of an earlier connection's chain, or of one that gave up
};
Step step_of(TraderSession& st, long long request_id);

// The step is done (answered, given up or dropped).
void forget(TraderSession& st, long long request_id);

// A retried step is sent again under a new request number.
void renumbered(TraderSession& st, long long old_id, long long new_id);

// The current chain failed for good: its remaining steps are dropped.
void give_up(TraderSession& st);

// The connection the current chain belongs to; it changes at each connect.
long long connection(TraderSession& st);

}  // namespace chain
}  // namespace fxlink::trader
