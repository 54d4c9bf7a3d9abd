// The command threads: _ReqOperation runs the commands of Reqqueue and
// answers on ans_queue, _OrderOperation runs the order commands of Orderqueue
// and answers on ans_order_queue. Each takes one message at a time, holds it
// until the session is logged in, runs the named session method on its own
// thread and answers {ReqID: result, "return": True}, so answers come in
// command order.
//
// A malformed command never ends the session: its keys are read before
// anything is called, and a name the table lacks, a missing key, an unknown
// spread leg or a failing method is logged and answered (None on ans_queue,
// the logged text on ans_order_queue), so a client waiting on its ReqID is
// never left waiting; a command without a usable ReqID is logged and dropped.
// A method not present on the session is answered None with a log line.
// Faults of the thread itself (its channel, the log, the answer channels)
// end it, and its WorkThread reports them to the fatal-error shutdown.
#include "trader/session/command_threads.h"

#include <pybind11/pybind11.h>

#include <string>

#include "foundation/class_registry.h"
#include "foundation/error_boundary.h"
#include "foundation/shown_values.h"
#include "foundation/worker_loop.h"
#include "records/keys.h"
#include "trader/session/answer_routing.h"
#include "trader/session/command_table.h"
#include "trader/session/login_wait.h"
#include "trader/session/session_log.h"
#include "trader/session/session_state.h"
#include "trader/session/subscription_commands.h"

namespace py = pybind11;

namespace fxlink::trader {
namespace {

// The two channels differ in their table, their answer route, what a
// malformed order command is answered with, and the shutdown refusal.
struct CommandChannel {
    bool orders;
};

constexpr CommandChannel kRequests{false};
constexpr CommandChannel kOrders{true};

void answer(TraderSession& st, const CommandChannel& ch, PyObject* req_id, PyObject* result) {
    py::dict message;
    message[py::handle(req_id)] = py::handle(result);
    message[py::handle(keys::return_)] = py::handle(Py_True);
    req_back(st, message.ptr(), ch.orders ? keys::order : Py_False);
}

// Answers a command that could not run: None on ans_queue, the logged line
// on ans_order_queue (as the order methods answer their own refusals).
void answer_failure(TraderSession& st, const CommandChannel& ch, PyObject* req_id, const std::string& line) {
    if (ch.orders) {
        py::str text(line);
        answer(st, ch, req_id, text.ptr());
    } else {
        answer(st, ch, req_id, Py_None);
    }
}

// The message's ReqID when it can key the answer; an empty object otherwise.
py::object usable_req_id(PyObject* message) {
    auto unusable = []() {
        if (!PyErr_ExceptionMatches(PyExc_Exception)) throw py::error_already_set();
        PyErr_Clear();
        return py::object();
    };
    PyObject* req_id = PyObject_GetItem(message, keys::ReqID);
    if (req_id == nullptr) return unusable();
    py::object held = py::reinterpret_steal<py::object>(req_id);
    if (PyObject_Hash(req_id) == -1) return unusable();
    return held;
}

void drop_without_req_id(TraderSession& st, PyObject* message) {
    log_command(st, "命令丢弃,ReqID缺失或不能作为键", message);
}

// Logs a client error of a command and answers it when its ReqID allows.
void fail_command(TraderSession& st, const CommandChannel& ch, PyObject* message, PyObject* req_id,
                  const std::string& text) {
    if (req_id == nullptr) {
        drop_without_req_id(st, message);
        return;
    }
    answer_failure(st, ch, req_id, log_command(st, text, message));
}

// Runs one message (not the StopSentinel) taken from the thread's channel.
void run_message(PyObject* self, TraderSession& st, const CommandChannel& ch, PyObject* message) {
    if (!PyDict_Check(message)) {
        log_command(st, "命令丢弃,消息不是字典", message);
        return;
    }
    if (!ch.orders && handle_subscription(st, message)) return;

    PyObject* name = PyObject_GetItem(message, keys::reqfuncname);
    if (name == nullptr) {
        py::error_already_set missing;
        if (!missing.matches(PyExc_Exception)) throw missing;
        py::object req_id = usable_req_id(message);
        fail_command(st, ch, message, req_id.ptr(), "命令参数错误,错误信息:" + boundary::error_text(missing));
        return;
    }
    py::object held_name = py::reinterpret_steal<py::object>(name);
    const CommandRow* row = find_command(name, ch.orders);
    py::object req_id = usable_req_id(message);
    if (!req_id) {
        drop_without_req_id(st, message);
        return;
    }
    if (row == nullptr) {
        answer_failure(st, ch, req_id.ptr(),
                       log_command(st, "命令名称未知,reqfuncname:" + dailylog::shown_repr(name), message));
        return;
    }
    if (ch.orders && st.shut_down.load()) {
        // The CTP API is released: no order or cancel may reach it again.
        answer_failure(st, ch, req_id.ptr(), log_command(st, "交易接口已释放,命令拒绝执行", message));
        return;
    }

    CommandCall call;
    try {
        call = gather_call(st, *row, message);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        fail_command(st, ch, message, req_id.ptr(), "命令参数错误,错误信息:" + boundary::error_text(e));
        return;
    }

    PyObject* method = PyObject_GetAttr(self, call.method.ptr());
    if (method == nullptr) {
        py::error_already_set e;
        if (!e.matches(PyExc_Exception)) throw e;
        if (e.matches(PyExc_AttributeError)) {
            // The operation is not part of this session yet.
            log_command(st, "命令暂不可用,方法未实现:" + call.method.cast<std::string>(), message);
            answer(st, ch, req_id.ptr(), Py_None);
        } else {
            fail_command(st, ch, message, req_id.ptr(), "命令执行出错,错误信息:" + boundary::error_text(e));
        }
        return;
    }
    py::object bound = py::reinterpret_steal<py::object>(method);

    py::object kwargs;
    if (call.block) {
        kwargs = py::dict();
        kwargs[py::handle(keys::block)] = py::handle(Py_True);
    }
    PyObject* result = PyObject_Call(bound.ptr(), call.args.ptr(), kwargs ? kwargs.ptr() : nullptr);
    if (result == nullptr) {
        py::error_already_set e;
        if (!e.matches(PyExc_Exception)) throw e;
        fail_command(st, ch, message, req_id.ptr(), "命令执行出错,错误信息:" + boundary::error_text(e));
        return;
    }
    py::object held_result = py::reinterpret_steal<py::object>(result);
    answer(st, ch, req_id.ptr(), result);
}

// The loop of a command thread over its channel (blocking iteration, GIL
// released while it waits). Ends on the StopSentinel; the command thread also
// ends when the session shuts down while it waits for the login, while the
// order-command thread goes on and refuses what it takes.
PyObject* run_channel(PyObject* self, py::object TraderSession::*input, const CommandChannel& ch) {
    return boundary::call([&]() -> PyObject* {
        TraderSession* st = session_of(self);
        if (st == nullptr) return nullptr;
        return workers::run((st->*input).ptr(), [&](PyObject* message) -> bool {
            if (ch.orders) {
                if (!st->shut_down.load()) wait_for_login(*st);  // after a shutdown, refused in run_message
            } else if (!wait_for_login(*st)) {
                return false;  // shut down: the login never comes back
            }
            run_message(self, *st, ch, message);
            return true;
        });
    });
}

PyObject* ReqOperation(PyObject* self, PyObject*) { return run_channel(self, &TraderSession::Reqqueue, kRequests); }

PyObject* OrderOperation(PyObject* self, PyObject*) { return run_channel(self, &TraderSession::Orderqueue, kOrders); }

PyMethodDef kBodies[] = {
    {"_ReqOperation", ReqOperation, METH_NOARGS,
     "Command thread: runs the commands of Reqqueue, answers on ans_queue."},
    {"_OrderOperation", OrderOperation, METH_NOARGS,
     "Order-command thread: runs insert_order and cancel_order from Orderqueue, answers on ans_order_queue."},
};

}  // namespace

void install_command_threads(py::handle cls) {
    for (PyMethodDef& def : kBodies) classes::add_native_method(cls, &def);
}

}  // namespace fxlink::trader
