/*
 * Tells whether a login-chain request still matters by comparing the connection stored with its
 * number to the current one. A connect or a failure changes one number and leaves the entries
 * alone, so stale steps are recognised only when looked up. One mutex guards all of this state.
 */
#include "trader/session/login_chain_steps.h"

#include <mutex>
#include <unordered_map>

#include "trader/session/request_builder.h"

namespace py = pybind11;

namespace fxlink::trader {

struct LoginChainSteps {
    std::mutex mutex;
    long long connection = 0;                        // raised by each connect
    // -1 matches no connection, as counting starts at 0.
    long long given_up = -1;                         // the connection whose chain gave up
    std::unordered_map<long long, long long> steps;  // request number -> its connection
};

std::shared_ptr<LoginChainSteps> make_login_chain_steps() { return std::make_shared<LoginChainSteps>(); }

namespace chain {

void begin(TraderSession& st) {
    LoginChainSteps& c = *st.chain;
    std::lock_guard<std::mutex> guard(c.mutex);
    ++c.connection;  // steps still queued from earlier connections are obsolete from now on
}

void queue_step(TraderSession& st, PyObject* reqfuncname, PyObject* kw) {
    std::shared_ptr<LoginChainSteps> c = st.chain;
    // The callback shares ownership, so the registry outlives a late call; it records the
    // connection current when it runs.
    send_request(st, reqfuncname, kw, [c](long long request_id) {
        std::lock_guard<std::mutex> guard(c->mutex);
        c->steps[request_id] = c->connection;
    });
}

Step step_of(TraderSession& st, long long request_id) {
    LoginChainSteps& c = *st.chain;
    std::lock_guard<std::mutex> guard(c.mutex);
    auto it = c.steps.find(request_id);
    if (it == c.steps.end()) return Step::none;
    // With connection 2 current, a step of connection 1 is obsolete.
    if (it->second != c.connection || c.given_up == c.connection) return Step::obsolete;
    return Step::current;
}

void forget(TraderSession& st, long long request_id) {
    LoginChainSteps& c = *st.chain;
    std::lock_guard<std::mutex> guard(c.mutex);
    c.steps.erase(request_id);
}

void renumbered(TraderSession& st, long long old_id, long long new_id) {
    LoginChainSteps& c = *st.chain;
    std::lock_guard<std::mutex> guard(c.mutex);
    auto it = c.steps.find(old_id);
    if (it == c.steps.end()) return;
    // Keeps the original owner, so renumbering cannot revive an obsolete step.
    const long long owner = it->second;
    c.steps.erase(it);
    c.steps[new_id] = owner;
}

void give_up(TraderSession& st) {
    LoginChainSteps& c = *st.chain;
    std::lock_guard<std::mutex> guard(c.mutex);
    // The next begin() raises `connection` past this value, so the new chain is unaffected.
    c.given_up = c.connection;
}

long long connection(TraderSession& st) {
    LoginChainSteps& c = *st.chain;
    std::lock_guard<std::mutex> guard(c.mutex);
    return c.connection;
}

}  // namespace chain
}  // namespace fxlink::trader
