/*
 * Runs a command that arrives as a dict message: run_message finds its reqfuncname in a table of
 * rows, gathers the arguments the row's form asks for, calls the named method on self and sends
 * the result back under the message's ReqID. A command that cannot run is logged, and answered too
 * when its ReqID can serve as a key. Ordinary Python exceptions from gathering or running a
 * command end that way, while those outside Exception, such as KeyboardInterrupt, go on to the
 * caller. The rows must have passed through intern_rows first, since find_row skips a row without
 * its interned name.
 */
#include "foundation/command_dispatch.h"

#include "foundation/error_boundary.h"
#include "foundation/shown_values.h"
#include "foundation/time_stamps.h"
#include "foundation/values.h"
#include "records/keys/calls.h"
#include "records/keys/codes.h"
#include "records/keys/combinations.h"
#include "records/keys/common.h"
#include "records/keys/session.h"

namespace py = pybind11;

namespace fxlink::commands {
namespace {

PyObject* intern(const char* text) {
    if (text == nullptr) return nullptr;
    PyObject* s = PyUnicode_InternFromString(text);
    if (s == nullptr) throw py::error_already_set();
    return s;  // kept for the life of the process
}

// A command ready to run.
struct Call {
    py::object method;
    py::tuple args;
};

// Builds the positional arguments by the row's form; a Python error raised while reading the
// message leaves here, and run_message turns it into a failure answer.
Call gather_call(CommandSession& session, const CommandRow& row, PyObject* message) {
    Call call;
    call.method = py::reinterpret_borrow<py::object>(row.method_text);
    switch (row.form) {
        case ArgForm::Message:
            call.args = py::make_tuple(py::handle(message));
            break;
        case ArgForm::Keys: {
            py::tuple args(row.keys.size());
            for (std::size_t i = 0; i < row.keys.size(); ++i) args[i] = values::item(message, *row.keys[i]);
            call.args = std::move(args);
            break;
        }
        case ArgForm::Position: {
            py::object ctp = values::item(message, keys::_ctp);
            // With any _ctp value but None the row's alternate method runs instead, so a Position
            // row needs an alternate name.
            if (!ctp.is_none()) call.method = py::reinterpret_borrow<py::object>(row.alternate_text);
            call.args = py::make_tuple(values::item(message, keys::InstrumentID));
            break;
        }
        case ArgForm::Spread: {
            // Leg 1 first, so an error names the first leg that is missing.
            py::object quote1 = values::item(session.quotes(), values::item(message, keys::leg1).ptr());
            py::object quote2 = values::item(session.quotes(), values::item(message, keys::leg2).ptr());
            call.args = py::make_tuple(quote1, quote2);
            break;
        }
    }
    return call;
}

// A ReqID of 7 gives a dict with the result under 7 and True under keys::return_.
void answer(CommandSession& session, PyObject* req_id, PyObject* result) {
    py::dict message;
    message[py::handle(req_id)] = py::handle(result);
    message[py::handle(keys::return_)] = py::handle(Py_True);
    session.send_answer(message.ptr());
}

// The message's ReqID when it can key the answer; an empty object otherwise.
py::object usable_req_id(PyObject* message) {
    auto unusable = []() {
        // Only an Exception counts as an unusable ReqID; KeyboardInterrupt and its like are raised
        // on.
        if (!PyErr_ExceptionMatches(PyExc_Exception)) throw py::error_already_set();
        PyErr_Clear();
        return py::object();
    };
    PyObject* req_id = PyObject_GetItem(message, keys::ReqID);
    if (req_id == nullptr) return unusable();
    py::object held = py::reinterpret_steal<py::object>(req_id);
    // A list, for example, can be present but is unhashable, and would fail later as the dict key
    // in answer().
    if (PyObject_Hash(req_id) == -1) return unusable();
    return held;
}

void drop_without_req_id(CommandSession& session, PyObject* message) {
    log_command(session, "命令丢弃,ReqID缺失或不能作为键", message);
}

// Logs a command that could not run and answers it when its ReqID allows:
// the logged line, or None.
void fail(CommandSession& session, bool failure_text, PyObject* message, PyObject* req_id, const std::string& text) {
    // Null here is the empty object of usable_req_id: there is no key to answer under, so the line
    // for a dropped command is logged in place of `text`.
    if (req_id == nullptr) {
        drop_without_req_id(session, message);
        return;
    }
    const std::string line = log_command(session, text, message);
    if (failure_text) {
        py::str logged(line);
        answer(session, req_id, logged.ptr());
    } else {
        answer(session, req_id, Py_None);
    }
}

}  // namespace

void intern_rows(std::vector<CommandRow>& rows) {
    for (CommandRow& row : rows) {
        if (row.name_text == nullptr) row.name_text = intern(row.name);
        if (row.method_text == nullptr) row.method_text = intern(row.method);
        if (row.alternate_text == nullptr) row.alternate_text = intern(row.alternate);
    }
}

const CommandRow* find_row(const std::vector<CommandRow>& rows, PyObject* name) {
    // A name that is not a string matches no row, and run_message reports it as an unknown
    // command.
    if (!PyUnicode_Check(name)) return nullptr;
    for (const CommandRow& row : rows) {
        if (row.name_text == nullptr) continue;
        if (name == row.name_text) return &row;
        const int equal = PyUnicode_Compare(name, row.name_text);
        if (equal == 0) return &row;
        // -1 means either that `name` sorts before the row's name or that the comparison failed;
        // only a failure leaves an error to clear.
        if (equal == -1 && PyErr_Occurred()) PyErr_Clear();
    }
    return nullptr;
}

std::string command_line(const std::string& text, PyObject* message) {
    return stamps::long_form() + " -" + text + ",参数:" + dailylog::shown(message) + "\n";
}

std::string log_command(CommandSession& session, const std::string& text, PyObject* message) {
    std::string line = command_line(text, message);
    session.log(line);
    return line;
}

void run_message(PyObject* self, CommandSession& session, const std::vector<CommandRow>& rows, const ChannelForm& form,
                 PyObject* message) {
    if (!PyDict_Check(message)) {
        log_command(session, "命令丢弃,消息不是字典", message);
        return;
    }
    // True means that the message is dealt with: no command lookup and no answer from here follow.
    if (session.handle_subscription(message)) return;

    PyObject* name = PyObject_GetItem(message, keys::reqfuncname);
    if (name == nullptr) {
        // Takes the pending error out of the interpreter, so that usable_req_id can make further
        // Python calls with none set.
        py::error_already_set missing;
        if (!missing.matches(PyExc_Exception)) throw missing;
        py::object req_id = usable_req_id(message);
        fail(session, form.failure_text, message, req_id.ptr(),
             "命令参数错误,错误信息:" + boundary::error_text(missing));
        return;
    }
    py::object held_name = py::reinterpret_steal<py::object>(name);
    const CommandRow* row = find_row(rows, name);

    // Checked before the method is called: a command whose result could not be sent back is not
    // run at all.
    py::object req_id = usable_req_id(message);
    if (!req_id) {
        drop_without_req_id(session, message);
        return;
    }
    if (row == nullptr) {
        fail(session, form.failure_text, message, req_id.ptr(),
             "命令名称未知,reqfuncname:" + dailylog::shown_repr(name));
        return;
    }
    // An empty text lets the command go on. The row is known by now, so its own failure_text, not
    // the channel form's, decides how a failure is answered.
    const std::string refused = session.refusal();
    if (!refused.empty()) {
        fail(session, row->failure_text, message, req_id.ptr(), refused);
        return;
    }

    Call call;
    try {
        call = gather_call(session, *row, message);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        fail(session, row->failure_text, message, req_id.ptr(), "命令参数错误,错误信息:" + boundary::error_text(e));
        return;
    }

    PyObject* method = PyObject_GetAttr(self, call.method.ptr());
    if (method == nullptr) {
        py::error_already_set e;
        if (!e.matches(PyExc_Exception)) throw e;
        // A missing method is answered with None whatever the row's failure_text says; any other
        // error in the lookup is told like a failure of the call.
        if (e.matches(PyExc_AttributeError)) {
            // The operation is not part of this session (yet).
            log_command(session, "命令暂不可用,方法未实现:" + call.method.cast<std::string>(), message);
            answer(session, req_id.ptr(), Py_None);
        } else {
            fail(session, row->failure_text, message, req_id.ptr(), "命令执行出错,错误信息:" + boundary::error_text(e));
        }
        return;
    }
    py::object bound = py::reinterpret_steal<py::object>(method);

    py::object kwargs;
    // block=True goes by keyword, so the method of such a row must accept a block parameter; other
    // rows pass no keywords.
    if (row->block) {
        kwargs = py::dict();
        kwargs[py::handle(keys::block)] = py::handle(Py_True);
    }
    PyObject* result = PyObject_Call(bound.ptr(), call.args.ptr(), kwargs ? kwargs.ptr() : nullptr);
    if (result == nullptr) {
        py::error_already_set e;
        if (!e.matches(PyExc_Exception)) throw e;
        fail(session, row->failure_text, message, req_id.ptr(), "命令执行出错,错误信息:" + boundary::error_text(e));
        return;
    }
    py::object held_result = py::reinterpret_steal<py::object>(result);
    answer(session, req_id.ptr(), result);
}

}  // namespace fxlink::commands
