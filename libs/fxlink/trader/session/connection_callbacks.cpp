// The connection callbacks, on the CTP library's thread. OnFrontConnected
// starts the login chain from a clean slate; OnFrontDisconnected marks the
// session logged out and disconnected, logs the reason once per outage and
// wakes the query sender when it waits for an answer that cannot come;
// OnHeartBeatWarning does nothing. Each step runs even when an earlier one
// failed (its failure is logged), so a log that cannot be written never
// leaves the flags or the login chain behind.
#include "trader/session/connection_callbacks.h"

#include <pybind11/pybind11.h>

#include <string>

#include "foundation/host.h"
#include "foundation/tables.h"
#include "foundation/time_stamps.h"
#include "foundation/worker_loop.h"
#include "records/keys/calls.h"
#include "records/keys/orders.h"
#include "trader/session/callback_failure.h"
#include "trader/session/login_chain_steps.h"
#include "trader/session/request_builder.h"
#include "trader/session/session_log.h"

namespace py = pybind11;

namespace fxlink::trader {
namespace {

template <class Step>
void run_step(PyObject* self, const char* callback, Step step) {
    run_callback_step(self, callback, step);
}

void clear(const py::object& book) { book.attr("clear")(); }

void on_front_connected(PyObject* self, TraderSession& session, methods::Args) {
    static const char* const name = "OnFrontConnected";
    TraderSession* st = &session;
    st->is_login.store(false);
    run_step(self, name, [&] {
        std::string latency = py::str("{:.3f}").attr("format")(st->front_latency_ms).cast<std::string>();
        session_log(*st, stamps::long_form() + " --交易地址连接成功,网络完成3次握手最低延时: " + latency +
                             " ms,等待身份认证\n");
    });
    run_step(self, name, [&] { st->flow_control.attr("clear")(); });  // releases the connect watchdog
    run_step(self, name, [&] {
        DataLock lock(*st);
        clear(st->OrderDict);
        clear(st->TradeDict);
        clear(st->PositionDetailDict);
        clear(st->PositionCombineDetailDict);
        clear(st->PositionDict);
        st->ComTradeID.store(0);
        clear(st->order_ComTradeID);
        st->connections.fetch_add(1);
    });
    run_step(self, name, [&] {
        chain::begin(*st);
        py::dict kw;
        chain::queue_step(*st, keys::ReqAuthenticate, kw.ptr());
    });
    st->Disconnected.store(false);
}

// A query is on the road when the query sender sent it and its last answer
// has not come.
bool query_on_road(TraderSession& st) {
    const long long last = st.last_query.load();
    if (last == kNoRequest) return false;
    py::object registry = st.ReqID;
    py::int_ id(last);
    PyObject* record = PyDict_GetItemWithError(registry.ptr(), id.ptr());
    if (record == nullptr) {
        if (PyErr_Occurred()) throw py::error_already_set();
        return false;
    }
    PyObject* on_road = PyDict_Check(record) ? PyDict_GetItemWithError(record, keys::on_road) : nullptr;
    if (on_road == nullptr) {
        if (PyErr_Occurred()) throw py::error_already_set();
        return false;
    }
    int truth = PyObject_IsTrue(on_road);
    if (truth < 0) throw py::error_already_set();
    return truth == 1;
}

void on_front_disconnected(PyObject* self, TraderSession& session, methods::Args a) {
    static const char* const name = "OnFrontDisconnected";
    TraderSession* st = &session;
    PyObject* reason = a[0];
    if (!st->Disconnected.load()) {
        run_step(self, name, [&] {
            py::object table = host().module.attr("disconnectedreason");
            std::string text = tables::error_text(table.ptr(), reason).cast<std::string>();  // "未知错误" when absent
            session_log(*st, stamps::long_form() + " -交易连接失败,错误原因:" + py::str(reason).cast<std::string>() +
                                 "-" + text + "\n");
        });
    }
    st->is_login.store(false);
    st->Disconnected.store(true);
    run_step(self, name, [&] {
        if (!query_on_road(*st)) return;
        py::str ack("Disconnected");
        if (workers::put(st->response_acks.ptr(), ack.ptr()) < 0) throw py::error_already_set();
    });
}

void on_heart_beat_warning(PyObject*, methods::Args) {}

constexpr methods::Row kConnectionCallbackRows[] = {
    {"OnFrontConnected",
     session_callback<on_front_connected>,
     {},
     "The front connected: log out, clear the books, start the authentication."},
    {"OnFrontDisconnected",
     session_callback<on_front_disconnected>,
     {methods::arg("nReason")},
     "The front dropped: log the reason once per outage, give up the query on the road."},
    {"OnHeartBeatWarning", session_callback<on_heart_beat_warning>, {methods::arg("nTimeLapse")}, "No effect."},
};

}  // namespace

extern const methods::Table connection_callback_methods{kConnectionCallbackRows};

}  // namespace fxlink::trader
