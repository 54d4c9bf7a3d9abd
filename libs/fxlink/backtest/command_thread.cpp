#include "backtest/command_thread.h"

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "backtest/answer_routing.h"
#include "backtest/hook_errors.h"
#include "backtest/session_state.h"
#include "backtest/snapshot_writer.h"
#include "foundation/channel_demand.h"
#include "foundation/command_dispatch.h"
#include "foundation/error_boundary.h"
#include "foundation/gil_release.h"
#include "foundation/stop_sentinel.h"
#include "foundation/subscription_steps.h"
#include "foundation/worker_loop.h"
#include "records/keys/combinations.h"
#include "records/keys/common.h"
#include "records/keys/instruments.h"
#include "records/keys/market_data.h"
#include "records/keys/orders.h"
#include "records/keys/positions.h"
#include "records/keys/session.h"
#include "records/notify_routing.h"

namespace py = pybind11;

namespace fxlink::backtest {
namespace {

using commands::ArgForm;
using commands::CommandRow;
namespace k = keys;

constexpr bool kBlock = true;

// How often the command thread looks whether a command run in its place has
// finished, before it starts one it took meanwhile.
constexpr auto kInlineWait = std::chrono::microseconds(20);

// Tested in this order; the first row of the name wins. get_market_data,
// get_account_ctp and cancel_order have no backtest operation: the dispatch
// answers them None with a log line, as any operation not present.
std::vector<CommandRow>& table() {
    static std::vector<CommandRow> rows = [] {
        const ArgForm M = ArgForm::Message, K = ArgForm::Keys;
        return std::vector<CommandRow>{
            {"get_quote", "get_quote", M, {}},
            {"get_market_data", "get_market_data", M, {}},
            {"get_account_ctp", "get_account_ctp", M, {}},
            {"insert_order", "insert_order", M, {}, false, true},
            {"cancel_order", "cancel_order", M, {}},
            {"get_symbol_info", "get_symbol_info", K, {&k::InstrumentID}},
            {"get_position", "get_position", ArgForm::Position, {&k::InstrumentID}, false, false, "get_position_ctp"},
            {"get_account", "get_account", K, {}},
            {"get_symbol_trade", "get_symbol_trade", K, {&k::InstrumentID}},
            {"get_symbol_order",
             "get_symbol_order",
             K,
             {&k::InstrumentID, &k::OrderStatus, &k::CombOffsetFlag, &k::OrderMemo}},
            {"get_id_order", "get_id_order", K, {&k::InstrumentID, &k::order_id, &k::OrderMemo}},
            {"get_trade_of_order", "get_trade_of_order", K, {&k::order_id}},
            {"get_order_risk", "get_order_risk", K, {&k::InstrumentID}},
            {"get_frozen_pos", "get_frozen_pos", K, {&k::InstrumentID}},
            {"get_frozen_margin", "get_frozen_margin", K, {&k::InstrumentID}, kBlock},
            {"get_symbols_info",
             "get_symbols_info",
             K,
             {&k::ProductID, &k::ExchangeID, &k::ProductClass, &k::OptionsType}},
            {"get_symbol_option", "get_symbol_option", K, {&k::UnderlyingInstrID, &k::OptionsType}},
            {"get_option", "get_option", K, {&k::underlying_price, &k::price_level, &k::group_option}},
            {"get_symbol_marginrate", "get_symbol_marginrate", K, {&k::InstrumentID}, kBlock},
            {"get_symbol_commission", "get_symbol_commission", K, {&k::InstrumentID}, kBlock},
            {"get_trade_commission", "get_trade_commission", K, {&k::InstrumentID, &k::TradeID}, kBlock},
            {"get_option_marginrate",
             "get_option_marginrate",
             K,
             {&k::InstrumentID, &k::InputPrice, &k::UnderlyingPrice, &k::HedgeFlag},
             kBlock},
            {"get_option_magin",
             "get_option_magin",
             K,
             {&k::InstrumentID, &k::InputPrice, &k::UnderlyingPrice, &k::HedgeFlag},
             kBlock},
            {"get_option_commission", "get_option_commission", K, {&k::InstrumentID}, kBlock},
            {"get_comb_position", "get_comb_position", K, {&k::CombInstrumentID, &k::best_price}, kBlock},
            {"spread_price", "spread_price", ArgForm::Spread, {&k::leg1, &k::leg2}},
        };
    }();
    return rows;
}

// Failures answered None, a name the table lacks too.
constexpr commands::ChannelForm kForm{false};

class BacktestCommands final : public commands::CommandSession {
public:
    // After the run the snapshot writer has ended: a command's order.csv is
    // written before its answer goes.
    explicit BacktestCommands(BacktestSession& st, bool after_run = false) : st_(st), after_run_(after_run) {}

    void log(const std::string& line) override { session_log(st_, line); }

    void send_answer(PyObject* answer) override {
        if (after_run_) write_waiting_snapshots(st_);
        req_back(st_, answer, Py_False);
    }

    bool handle_subscription(PyObject* message) override {
        const commands::SubscriptionBooks books = commands::subscription_books(st_, false);
        return commands::handle_subscription(books, *this, message);
    }

    PyObject* quotes() override { return st_.Quote.ptr(); }

private:
    BacktestSession& st_;
    bool after_run_;
};

// Takes the commands of Reqqueue one at a time; those taken before the
// constructor has finished wait for it, in arrival order. The StopSentinel
// ends the thread at once, also then; so does the session's stop, which
// leaves what the client queued in its channel.
// While it waits on an empty Reqqueue with nothing held, it counts as idle:
// the feeder releases the next quote only then, once every command the
// client sent on the last quote has been answered.
// The replay feeder's probe is no command: reaching it tells the feeder that
// every command sent before the end of the replay has run, and ends this
// part of the thread (the run's end step follows, then the commands sent
// after it are served: after_run_commands.h).
PyObject* ReqOperation(PyObject* self, methods::Args) {
    BacktestSession* st = session_of(self);
    if (st == nullptr) return nullptr;
    PyObject* result = boundary::call([&]() -> PyObject* {
        BacktestCommands session(*st);
        return workers::run_when_ready_until(
            st->Reqqueue.ptr(), [&] { return st->is_login.load(); }, [&] { return st->stopping.load(); },
            [&](PyObject* message) -> bool {
                // A command that a take of the answer channel runs meanwhile
                // was taken first: it finishes first.
                while (st->command_inline.load()) gil::without_gil([] { std::this_thread::sleep_for(kInlineWait); });
                if (message == st->end_probe.ptr()) {
                    st->end_probe_reached.store(true);
                    return false;
                }
                if (message == command_wake()) return true;  // an ended session's, no command
                commands::run_message(self, session, table(), kForm, message);
                return true;
            },
            [&](bool idle) {
                st->command_thread_idle.store(idle);
                if (idle) st->replay_signal.notify_module();  // the feeder may wait for it
            });
    });
    st->command_thread_ended.store(true);
    st->replay_signal.notify_module();
    return result;
}

constexpr methods::Row kCommandThreadRows[] = {
    {"_ReqOperation",
     methods::method<ReqOperation>,
     {},
     "Command thread: runs the commands of Reqqueue, answers on ans_queue."},
};

}  // namespace

bool run_waiting_command(PyObject* self, BacktestSession& st) {
    if (st.stopping.load() || st.command_thread_ended.load() || !st.command_thread_idle.load() ||
        st.command_inline.load() || st.Reqqueue.is_none())
        return false;
    PyObject* message = PyObject_CallMethodNoArgs(st.Reqqueue.ptr(), keys::get_nowait);
    if (message == nullptr) {
        if (!PyErr_ExceptionMatches(PyExc_Exception)) throw py::error_already_set();
        PyErr_Clear();  // queue.Empty: nothing waits
        return false;
    }
    const py::object held = py::reinterpret_steal<py::object>(message);
    if (message == command_wake()) return false;
    if (message == st.end_probe.ptr() || is_stop_sentinel(message)) {
        // Not a command: it goes back for the command thread (nothing else
        // can be queued behind it before the run's end).
        if (!py::reinterpret_steal<py::object>(PyObject_CallMethodOneArg(st.Reqqueue.ptr(), keys::put, message)))
            throw py::error_already_set();
        return false;
    }
    // The client's next take of its quote channel (or its emptiness test,
    // which raises the change signal) lets the feeder know that it is done.
    struct Inline {
        BacktestSession& st;
        explicit Inline(BacktestSession& s) : st(s) { st.command_inline.store(true); }
        ~Inline() {
            st.command_inline.store(false);
            st.replay_signal.notify_module();
        }
    } running(st);
    BacktestCommands session(st);
    commands::run_message(self, session, table(), kForm, message);
    return true;
}

void CommandHook::install(PyObject* quotes) {
    py::object answers = records::notify_channel(st_.Notify, keys::ans_queue);
    if (!answers || answers.ptr() == quotes) return;
    if (channels::set_demand_hook(answers.ptr(), &CommandHook::hook, this)) answers_ = Owned::of(std::move(answers));
}

void CommandHook::uninstall() {
    if (answers_) channels::set_demand_hook(answers_.get(), nullptr, this);
    answers_.reset();
}

int CommandHook::hook(void* context, PyObject* channel) {
    auto& self = *static_cast<CommandHook*>(context);
    if (channel != self.answers_.get() || self.errors_.any() || self.st_.stopping.load()) return 0;
    const int result = self.errors_.run([&] { run_waiting_command(self.self_, self.st_); });
    if (self.errors_.any()) self.st_.replay_signal.notify();  // the feeder goes on to the end
    return result;
}

PyObject* command_wake() {
    static PyObject* const wake = PyObject_CallNoArgs(reinterpret_cast<PyObject*>(&PyBaseObject_Type));  // never freed
    return wake;
}

void run_command_after_run(PyObject* self, BacktestSession& st, PyObject* message) {
    BacktestCommands session(st, true);
    commands::run_message(self, session, table(), kForm, message);
}

extern const methods::Table command_thread_methods{kCommandThreadRows};

void install_command_table(py::handle) {
    command_wake();
    commands::intern_rows(table());
}

}  // namespace fxlink::backtest
