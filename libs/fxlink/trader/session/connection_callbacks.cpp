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

#include "foundation/class_registry.h"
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

bool arity_fits(PyObject* self, const char* callback, Py_ssize_t nargs, Py_ssize_t want) {
    if (nargs == want) return true;
    PyErr_Format(PyExc_TypeError, "%s() takes %zd arguments (%zd given)", callback, want, nargs);
    log_callback_failure(self, callback);
    return false;
}

void clear(const py::object& book) { book.attr("clear")(); }

PyObject* on_front_connected(PyObject* self, PyObject* const*, Py_ssize_t nargs) {
    static const char* const name = "OnFrontConnected";
    if (!arity_fits(self, name, nargs, 0)) Py_RETURN_NONE;
    TraderSession* st = session_of(self);
    if (st == nullptr) {
        log_callback_failure(self, name);
        Py_RETURN_NONE;
    }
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
    Py_RETURN_NONE;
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

PyObject* on_front_disconnected(PyObject* self, PyObject* const* args, Py_ssize_t nargs) {
    static const char* const name = "OnFrontDisconnected";
    if (!arity_fits(self, name, nargs, 1)) Py_RETURN_NONE;
    TraderSession* st = session_of(self);
    if (st == nullptr) {
        log_callback_failure(self, name);
        Py_RETURN_NONE;
    }
    PyObject* reason = args[0];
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
    Py_RETURN_NONE;
}

PyObject* on_heart_beat_warning(PyObject* self, PyObject* const*, Py_ssize_t nargs) {
    arity_fits(self, "OnHeartBeatWarning", nargs, 1);
    Py_RETURN_NONE;
}

PyMethodDef kDefs[] = {
    {"OnFrontConnected", classes::fast(on_front_connected), METH_FASTCALL,
     "The front connected: log out, clear the books, start the authentication."},
    {"OnFrontDisconnected", classes::fast(on_front_disconnected), METH_FASTCALL,
     "The front dropped: log the reason once per outage, give up the query on the road."},
    {"OnHeartBeatWarning", classes::fast(on_heart_beat_warning), METH_FASTCALL, "No effect."},
};

}  // namespace

void install_connection_callbacks(py::handle cls) {
    for (PyMethodDef& def : kDefs) classes::add_native_method(cls, &def);
}

}  // namespace fxlink::trader
