// Connection, login and re-subscription: the session logs in after every
// connect, logs each outage once, and at every change to logged in sends the
// LoginNotice and subscribes again every instrument it holds or has asked for.
#include "marketdata/connection_login.h"

#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/host.h"
#include "foundation/time_stamps.h"
#include "foundation/values.h"
#include "marketdata/answer_routing.h"
#include "marketdata/api_guard.h"
#include "marketdata/login_retry.h"
#include "marketdata/subscription_pipeline.h"
#include "records/error_info.h"
#include "records/field_dict.h"
#include "records/keys/common.h"
#include "records/keys/orders.h"
#include "records/keys/session.h"

namespace py = pybind11;

namespace fxlink::marketdata {

py::object make_login_request(MdState& st) {
    py::object request = host().mdapi.attr("CThostFtdcReqUserLoginField")();
    request.attr(py::handle(keys::BrokerID)) = st.broker_id;
    request.attr(py::handle(keys::UserID)) = st.user_id;
    request.attr(py::handle(keys::Password)) = st.password;
    request.attr(py::handle(keys::UserProductInfo)) = py::str("");
    return request;
}

namespace {

void on_front_connected(PyObject* self, MdState& st, methods::Args) {
    char latency[64];
    std::snprintf(latency, sizeof latency, "%.3f", st.latency_ms);
    print_line(stamps::short_form() + " -行情地址连接成功,网络完成3次握手最低延时: " + latency + " ms\n");
    boundary::run_callback([&] { login::send_at_connect(self, st); },
                           [&] { report_callback_error(self, "OnFrontConnected"); });
    // Releases the connect watchdog, which waits for room in this channel.
    st.flow_control.attr("clear")();
    st.disconnected.store(false);
}

void on_front_disconnected(MdState& st, methods::Args a) {
    PyObject* reason = a[0];
    st.is_login.store(false);
    if (!st.disconnected.exchange(true)) {
        PyObject* text = PyDict_GetItemWithError(st.reasons.ptr(), reason);
        if (text == nullptr && PyErr_Occurred()) throw py::error_already_set();
        const std::string reason_text = text != nullptr ? values::text_of(text) : std::string("未知原因");
        log_line(st,
                 stamps::short_form() + " -行情连接失败,错误原因:" + values::text_of(reason) + "-" + reason_text + "\n",
                 true);
    }
}

// The ids to subscribe again after a login: the quoted ones in cache order,
// then those asked for that have not quoted yet, in request order.
std::vector<py::object> resubscription_ids(MdState& st) {
    std::vector<py::object> ids;
    std::lock_guard<gil::GilMutex> guard(st.cache_mutex);
    Py_ssize_t pos = 0;
    PyObject *key, *value;
    while (PyDict_Next(st.quote.ptr(), &pos, &key, &value)) ids.push_back(py::reinterpret_borrow<py::object>(key));
    pos = 0;
    while (PyDict_Next(st.requested.ptr(), &pos, &key, &value)) {
        int quoted = PyDict_Contains(st.quote.ptr(), key);
        if (quoted < 0) throw py::error_already_set();
        if (!quoted) ids.push_back(py::reinterpret_borrow<py::object>(key));
    }
    return ids;
}

void handle_login_answer(MdState& st, methods::Args args) {
    py::object login = py::reinterpret_steal<py::object>(records::field_dict(args[0]));
    if (!login) throw py::error_already_set();
    py::object info = py::reinterpret_steal<py::object>(records::field_dict(args[1]));
    if (!info) throw py::error_already_set();
    login::answered(st);
    if (records::is_error_info(info.ptr())) {
        log_line(st, stamps::long_form() + " -登录行情账户失败,错误信息:" + field_text(info, keys::ErrorMsg) + "\n",
                 true);
        return;
    }
    int last = PyObject_IsTrue(args[3]);
    if (last < 0) throw py::error_already_set();
    if (!last) return;
    log_line(st, stamps::long_form() + " -行情登录成功\n", true);
    if (st.is_login.load()) return;
    // Taken before the flag is set, so ids the subscription thread queues
    // once it sees the login are not sent twice.
    std::vector<py::object> ids = resubscription_ids(st);
    req_back(st, Py_True, false);
    st.is_login.store(true);
    if (PyDict_Check(login.ptr())) {
        PyObject* day = PyDict_GetItemWithError(login.ptr(), keys::TradingDay);
        if (day == nullptr && PyErr_Occurred()) throw py::error_already_set();
        if (day != nullptr) st.trading_day = py::reinterpret_borrow<py::object>(day);
    }
    queue_batches(st, ids, py::dict(), true);
}

constexpr methods::Row kConnectionLoginRows[] = {
    {"OnFrontConnected", md_callback<on_front_connected>, {}, "Connected: send the login."},
    {"OnFrontDisconnected",
     md_callback<on_front_disconnected>,
     {methods::arg("nReason")},
     "Connection lost: logged out, one log line per outage."},
    {"OnRspUserLogin",
     md_callback<handle_login_answer>,
     {methods::arg("pRspUserLogin"), methods::arg("pRspInfo"), methods::arg("nRequestID"), methods::arg("bIsLast")},
     "Login answer: LoginNotice, trading day and re-subscription."},
};

}  // namespace

extern const methods::Table connection_login_methods{kConnectionLoginRows};

}  // namespace fxlink::marketdata
