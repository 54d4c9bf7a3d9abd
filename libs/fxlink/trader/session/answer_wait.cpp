#include "trader/session/answer_wait.h"

#include <stdexcept>
#include <string>

#include "foundation/shown_values.h"
#include "foundation/stop_sentinel.h"
#include "foundation/time_stamps.h"
#include "foundation/values.h"
#include "records/error_info.h"
#include "records/keys/calls.h"
#include "records/keys/orders.h"
#include "trader/session/request_fields.h"
#include "trader/session/session_log.h"
#include "trader/session/startup_spinner.h"

namespace py = pybind11;
using namespace pybind11::literals;

namespace fxlink::trader {
namespace {

constexpr const char kDisconnected[] = "Disconnected";

// The one more ack an order insert or cancel waits for after "Disconnected".
constexpr double kAfterDisconnectWait = 10.0;

bool is_disconnected(const py::handle& ack) {
    return PyUnicode_Check(ack.ptr()) && PyUnicode_CompareWithASCIIString(ack.ptr(), kDisconnected) == 0;
}

// The front answered the authentication or the login with no data: the
// process ends (as for a refused login); the console says so first.
void log_login_answered_empty(PipelineState& st, PyObject* operation) {
    try {
        session_log(st, stamps::long_form() + " -初始化无法完成:" + values::text_of(operation) +
                            "的应答没有数据,释放交易接口,进程退出\n");
    } catch (py::error_already_set&) {
    }
}

bool is_order_request(PyObject* record) {
    py::object name = required(record, keys::reqfuncname);
    return values::equals(name.ptr(), keys::ReqOrderInsert) || values::equals(name.ptr(), keys::ReqOrderAction);
}

// The spinner lines still gathered when the wait ends otherwise; a print
// that fails leaves the wait's own outcome as it is.
void show_spinner_or_drop(std::string& shown) {
    try {
        show_spinner(shown);
    } catch (py::error_already_set&) {
    }
}

}  // namespace

bool is_empty_marker(const py::object& info) {
    if (!PyDict_Check(info.ptr())) return false;
    PyObject* id = PyDict_GetItemWithError(info.ptr(), keys::ErrorID);
    PyObject* message = id != nullptr ? PyDict_GetItemWithError(info.ptr(), keys::ErrorMsg) : nullptr;
    if (message == nullptr) {
        if (PyErr_Occurred()) throw py::error_already_set();
        return false;
    }
    return values::equals(id, py::int_(1).ptr()) && values::equals(message, py::str("数据为空").ptr());
}

AnswerWait wait_for_answer(PipelineState& st, PyObject* operation, PyObject* record, const py::object& n, bool no_log,
                           double limit, bool orders_wait_after_disconnect) {
    AnswerWait done;
    // The spinner lines of the acks taken while more were waiting, printed
    // together before the wait blocks or ends: the console gets the same
    // text, without a write and a hand-over of the GIL for each answer of
    // a long query (a day's orders come one answer each).
    std::string spinner;
    try {
        py::object info = py::none();
        bool last = false;
        while (!last) {
            if (!spinner.empty() && values::truthy(st.response_acks.attr("empty")())) show_spinner(spinner);
            py::object ack = st.response_acks.attr("get")("timeout"_a = limit);
            if (is_stop_sentinel(ack.ptr())) {  // the session stops: nothing waited for
                show_spinner_or_drop(spinner);
                return done;
            }
            if (is_disconnected(ack)) {
                if (!orders_wait_after_disconnect || !is_order_request(record)) throw std::runtime_error(kDisconnected);
                ack = st.response_acks.attr("get")("timeout"_a = kAfterDisconnectWait);
            }
            info = ack[py::handle(keys::pRspInfo)];
            py::object ack_id = ack[py::handle(keys::nRequestID)];
            py::object ack_last = ack[py::handle(keys::bIsLast)];
            if (values::equals(ack_id.ptr(), n.ptr())) {
                last = values::truthy(ack_last);
                if (last) {
                    if (!no_log)
                        session_log(st,
                                    stamps::long_form() + " -" + values::text_of(operation) +
                                        ":收到响应/回报,bIsLast:" + values::text_of(ack_last) +
                                        ",nRequestID:" + values::text_of(n) + ",rspinfo:" + values::text_of(info) +
                                        ",参数:" + dailylog::shown(record),
                                    false);
                    py::object name = required(record, keys::reqfuncname);
                    const bool login = values::equals(name.ptr(), keys::ReqUserLogin);
                    if ((login || values::equals(name.ptr(), keys::ReqAuthenticate)) &&
                        records::is_error_info(info.ptr())) {
                        show_spinner(spinner);
                        if (is_empty_marker(info)) log_login_answered_empty(st, operation);
                        st.services.exit_refused_login();
                    }
                    if (login) st.spinner = py::str("|");
                }
            }
            turn_spinner(st, spinner);
        }
        show_spinner(spinner);
        done.waited = true;
        done.info = info;
        return done;
    } catch (py::error_already_set&) {
    } catch (std::runtime_error&) {
    }
    show_spinner_or_drop(spinner);
    session_log(st, stamps::long_form() + " -" + values::text_of(operation) + ":执行出错,数据丢失,参数:" +
                        dailylog::shown(record) + ",请求编号:" + values::text_of(n) + "\n");
    return done;
}

}  // namespace fxlink::trader
