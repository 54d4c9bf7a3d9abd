// The command threads: _ReqOperation runs the commands of Reqqueue and
// answers on ans_queue, _OrderOperation runs the order commands of Orderqueue
// and answers on ans_order_queue. Each takes one message at a time, holds it
// until the session is logged in, runs the named session method on its own
// thread and answers {ReqID: result, "return": True}, so answers come in
// command order.
//
// The dispatch of a message is the shared one (foundation/command_dispatch.h):
// a malformed command never ends the session; it is logged and answered
// (None on ans_queue, the logged text on ans_order_queue) or, without a
// usable ReqID, dropped. A name the table lacks is answered too, so a client
// waiting on its ReqID is never left waiting. Faults of the thread itself
// (its channel, the log, the answer channels) end it, and its WorkThread
// reports them to the fatal-error shutdown.
#include "trader/session/command_threads.h"

#include <pybind11/pybind11.h>

#include <string>

#include "foundation/command_dispatch.h"
#include "foundation/error_boundary.h"
#include "foundation/subscription_steps.h"
#include "foundation/worker_loop.h"
#include "records/keys/orders.h"
#include "trader/session/answer_routing.h"
#include "trader/session/command_table.h"
#include "trader/session/session_log.h"
#include "trader/session/session_state.h"

namespace py = pybind11;

namespace fxlink::trader {
namespace {

// The two channels differ in their table, their answer route, what a
// message without a row is answered with when it fails, and the shutdown
// refusal of orders; only Reqqueue carries subscription commands.
struct CommandChannel {
    bool orders;
};

constexpr CommandChannel kRequests{false};
constexpr CommandChannel kCommandThreadsOrders{true};

class LiveCommands final : public commands::CommandSession {
public:
    LiveCommands(TraderSession& st, const CommandChannel& ch) : st_(st), ch_(ch) {}

    void log(const std::string& line) override { session_log(st_, line); }

    void send_answer(PyObject* answer) override { req_back(st_, answer, ch_.orders ? keys::order : Py_False); }

    bool handle_subscription(PyObject* message) override {
        if (ch_.orders) return false;
        const commands::SubscriptionBooks books = commands::subscription_books(st_, true);
        return commands::handle_subscription(books, *this, message);
    }

    PyObject* quotes() override { return st_.Quote.ptr(); }

    // The CTP API is released: no order or cancel may reach it again.
    std::string refusal() override {
        return ch_.orders && st_.shut_down.load() ? "交易接口已释放,命令拒绝执行" : std::string();
    }

private:
    TraderSession& st_;
    const CommandChannel& ch_;
};

// Runs one message (not the StopSentinel) taken from the thread's channel.
void run_message(PyObject* self, TraderSession& st, const CommandChannel& ch, PyObject* message) {
    LiveCommands session(st, ch);
    const commands::ChannelForm form{ch.orders};
    commands::run_message(self, session, ch.orders ? order_rows() : request_rows(), form, message);
}

// The loop of a command thread over the client's channel. Ends on the
// StopSentinel or once the session stops (what the client queued then stays
// in its channel); the command thread also ends when the session shuts down
// while it waits for the login, while the order-command thread goes on and
// refuses what it takes. Items are plain references across the waits
// (worker_loop.h).
PyObject* run_channel(PyObject* self, py::object TraderSession::*input, const CommandChannel& ch) {
    return boundary::call([&]() -> PyObject* {
        TraderSession* st = session_of(self);
        if (st == nullptr) return nullptr;
        // The client's channel: the session's stop ends the loop, what the client
        // queued stays there.
        return workers::run_until((st->*input).ptr(), [st] { return st->stopping.load(); },
                                  [&](PyObject* message) -> bool {
                                      if (ch.orders) {
                                          // After a shutdown the order is refused in run_message.
                                          if (!st->shut_down.load()) st->login_wait.wait(st->is_login, st->shut_down);
                                      } else if (!st->login_wait.wait(st->is_login, st->shut_down)) {
                                          return false;  // shut down: the login never comes back
                                      }
                                      run_message(self, *st, ch, message);
                                      return true;
                                  });
    });
}

PyObject* CommandThreadsReqOperation(PyObject* self, methods::Args) {
    return run_channel(self, &TraderSession::Reqqueue, kRequests);
}

PyObject* OrderOperation(PyObject* self, methods::Args) {
    return run_channel(self, &TraderSession::Orderqueue, kCommandThreadsOrders);
}

constexpr methods::Row kCommandThreadRows[] = {
    {"_ReqOperation",
     methods::method<CommandThreadsReqOperation>,
     {},
     "Command thread: runs the commands of Reqqueue, answers on ans_queue."},
    {"_OrderOperation",
     methods::method<OrderOperation>,
     {},
     "Order-command thread: runs insert_order and cancel_order from Orderqueue, answers on ans_order_queue."},
};

}  // namespace

extern const methods::Table command_thread_methods{kCommandThreadRows};

}  // namespace fxlink::trader
