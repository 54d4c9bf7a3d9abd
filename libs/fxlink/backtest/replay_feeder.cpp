// backtest_quote, the replay feeder: walks the engine's quote sources in lock
// step, one row of each per step, releasing a quote only when the client's
// quote channel and the internal one are empty (polled every 10 us), prints
// its progress per step, and after the last step queues the end marker,
// empties the engine's data_dfs and runs the end-of-run step.
//
// The end-of-run step waits until nothing can still add a row: the quote
// thread has handled the end marker, the client has taken everything from
// its quote channel, and every command sent before the end has run (a probe
// object put on Reqqueue has reached the command thread). When the quote
// thread has ended, the feeder stops waiting for it, logs that, pushes the
// end marker itself and goes on to the end step.
//
// Objects held across the waits are plain references released only while
// the GIL is held: a thread cut off in a wait at interpreter exit must not
// free Python objects.
#include "backtest/replay_feeder.h"

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "backtest/answer_routing.h"
#include "backtest/mapping_access.h"
#include "backtest/run_results.h"
#include "backtest/session_state.h"
#include "foundation/class_registry.h"
#include "foundation/error_boundary.h"
#include "foundation/gil_release.h"
#include "foundation/host.h"
#include "foundation/time_stamps.h"
#include "foundation/values.h"
#include "records/keys.h"
#include "records/notify_routing.h"

namespace py = pybind11;
using namespace pybind11::literals;

namespace fxlink::backtest {
namespace {

constexpr auto kPoll = std::chrono::microseconds(10);
constexpr auto kEndPoll = std::chrono::milliseconds(1);

// References released at the end of the scope, and only with the GIL held.
struct Refs {
    std::vector<PyObject*> held;
    ~Refs() {
        if (!PyGILState_Check()) return;
        for (PyObject* ref : held) Py_XDECREF(ref);
    }
    PyObject* keep(PyObject* ref) {
        if (ref == nullptr) throw py::error_already_set();
        held.push_back(ref);
        return ref;
    }
};

void sleep_without_gil(std::chrono::microseconds pause) {
    gil::without_gil([pause] { std::this_thread::sleep_for(pause); });
}

// True when `channel` is None or empty.
bool drained(PyObject* channel) {
    if (channel == nullptr || channel == Py_None) return true;
    PyObject* empty = PyObject_CallMethodNoArgs(channel, keys::empty_method);
    if (empty == nullptr) throw py::error_already_set();
    const int truth = PyObject_IsTrue(empty);
    Py_DECREF(empty);
    if (truth < 0) throw py::error_already_set();
    return truth == 1;
}

// The client's quote channel, looked up afresh (a Notify without one counts
// as empty): a new reference or nullptr.
PyObject* client_quotes(BacktestSession& st) {
    py::object channel = records::notify_channel(st.Notify, keys::quote_queue);
    return channel.release().ptr();
}

bool client_drained(BacktestSession& st) {
    PyObject* channel = client_quotes(st);
    bool result;
    try {
        result = drained(channel);
    } catch (...) {
        Py_XDECREF(channel);
        throw;
    }
    Py_XDECREF(channel);
    return result;
}

// Waits until both channels are empty; false when the quote thread has
// ended instead.
bool wait_for_room(BacktestSession& st) {
    for (;;) {
        if (st.quote_thread_ended.load()) return false;
        if (client_drained(st) && drained(st.quote_queue.ptr())) return true;
        sleep_without_gil(kPoll);
    }
}

bool is_empty_id(PyObject* id) { return id == Py_None || (PyUnicode_Check(id) && PyUnicode_GET_LENGTH(id) == 0); }

void put_quote(BacktestSession& st, PyObject* row) {
    py::object quote = host().Quote().attr("update")(py::handle(row)).attr("to_dict")();
    PyObject* done = PyObject_CallMethodOneArg(st.quote_queue.ptr(), keys::put, quote.ptr());
    if (done == nullptr) throw py::error_already_set();
    Py_DECREF(done);
}

// The rows of one source, one per step: a frame's named rows, else the
// source's own iteration.
PyObject* rows_of(PyObject* source) {
    if (PyObject_HasAttrString(source, "iter_rows")) {
        py::object rows = py::handle(source).attr("iter_rows")("named"_a = true);
        return PyObject_GetIter(rows.ptr());
    }
    return PyObject_GetIter(source);
}

// The shortest form that reads back as the same double, as Python writes it.
std::string number_text(double value) { return values::repr_of(py::float_(value)); }

void print_text(const std::string& text, const char* end) {
    host().print(py::str(text), "end"_a = end, "flush"_a = true);
}

void progress(long step, long total) {
    double share = 0.0;
    if (total != 0) {
        static PyObject* const round = PyDict_GetItemString(PyEval_GetBuiltins(), "round");  // borrowed, never freed
        py::object rounded = py::reinterpret_steal<py::object>(
            PyObject_CallFunction(round, "di", static_cast<double>(step) / static_cast<double>(total), 4));
        if (!rounded) throw py::error_already_set();
        share = rounded.cast<double>() * 100;
    }
    print_text("\r回测行情发送进度:" + number_text(share) + "%", "");
}

void push_end_marker(BacktestSession& st) {
    py::dict marker;
    marker[py::handle(keys::backtestfinished)] = py::handle(keys::backtestfinished);
    marker[py::handle(keys::return_)] = py::handle(Py_True);
    req_back(st, marker.ptr(), Py_True);
}

// The quote thread has ended: nothing forwards the end marker any more.
void end_without_quote_thread(BacktestSession& st) {
    session_log(st, stamps::long_form() + " -回测行情线程已结束,停止回放,回测结束标记直接推送\n");
    push_end_marker(st);
}

// Waits until no quote, fill or command of the run can still add a result row.
void wait_for_quiet(BacktestSession& st, bool marker_pushed) {
    while (!st.quote_thread_ended.load() && !st.end_marker_handled.load()) sleep_without_gil(kEndPoll);
    if (!marker_pushed && !st.end_marker_handled.load()) end_without_quote_thread(st);
    while (!client_drained(st)) sleep_without_gil(kEndPoll);
    if (st.Reqqueue.is_none()) return;
    PyObject* done = PyObject_CallMethodOneArg(st.Reqqueue.ptr(), keys::put, st.end_probe.ptr());
    if (done == nullptr) throw py::error_already_set();
    Py_DECREF(done);
    while (!st.end_probe_reached.load() && !st.command_thread_ended.load()) sleep_without_gil(kEndPoll);
}

void replay(BacktestSession& st) {
    Refs refs;
    const long total = py::handle(st.backtest.attr("union_time")).attr("height").cast<long>();
    long step = 0;
    Py_ssize_t last_step_rows = 0;
    const auto started = std::chrono::steady_clock::now();
    bool quote_thread_gone = false;

    std::vector<PyObject*> sources;
    PyObject* all = refs.keep(PyObject_GetIter(st.quote_dfs.ptr()));
    while (PyObject* source = PyIter_Next(all)) {
        refs.keep(source);
        sources.push_back(refs.keep(rows_of(source)));
    }
    if (PyErr_Occurred()) throw py::error_already_set();

    std::vector<PyObject*> rows;
    while (!sources.empty() && !quote_thread_gone) {
        for (PyObject* row : rows) Py_DECREF(row);
        rows.clear();
        for (PyObject* source : sources) {
            PyObject* row = PyIter_Next(source);
            if (row == nullptr) break;
            rows.push_back(row);
        }
        if (PyErr_Occurred() || rows.size() < sources.size()) {
            for (PyObject* row : rows) Py_DECREF(row);
            rows.clear();
            if (PyErr_Occurred()) throw py::error_already_set();
            break;
        }
        ++step;
        last_step_rows = static_cast<Py_ssize_t>(rows.size());
        try {
            for (PyObject* row : rows) {
                if (!wait_for_room(st)) {
                    quote_thread_gone = true;
                    break;
                }
                if (is_empty_id(item(row, keys::InstrumentID).ptr())) continue;
                put_quote(st, row);
            }
        } catch (...) {
            for (PyObject* row : rows) Py_DECREF(row);
            throw;
        }
        for (PyObject* row : rows) Py_DECREF(row);
        rows.clear();
        if (!quote_thread_gone) progress(step, total);
    }

    const double minutes = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count() / 60;
    print_text("回测行情发送完毕,数据总量:" + std::to_string(total * last_step_rows) + ",用时:" + number_text(minutes) +
                   "分钟",
               "\n");
    const bool marker_pushed = st.quote_thread_ended.load();
    if (marker_pushed) {
        end_without_quote_thread(st);
    } else {
        PyObject* marker = PyDict_New();
        if (marker == nullptr) throw py::error_already_set();
        refs.keep(marker);
        if (PyDict_SetItem(marker, keys::backtestfinished, keys::backtestfinished) < 0) throw py::error_already_set();
        PyObject* done = PyObject_CallMethodOneArg(st.quote_queue.ptr(), keys::put, marker);
        if (done == nullptr) throw py::error_already_set();
        Py_DECREF(done);
    }
    st.backtest.attr("data_dfs") = py::list();
    wait_for_quiet(st, marker_pushed);
    finish_run(st);
}

PyObject* backtest_quote(PyObject* self, PyObject*) {
    return boundary::call([&]() -> PyObject* {
        replay(state_of(self));
        Py_RETURN_NONE;
    });
}

PyMethodDef kFeeder = {"backtest_quote", backtest_quote, METH_NOARGS,
                       "replay feeder: replays the engine's quotes in lock step, then ends the run"};

}  // namespace

void install_replay_feeder(py::handle cls) { classes::add_native_method(cls, &kFeeder); }

}  // namespace fxlink::backtest
