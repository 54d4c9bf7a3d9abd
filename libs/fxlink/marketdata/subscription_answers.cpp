// Direct subscriptions, CTP's subscription and unsubscription answers,
// answer routing (ReqBack) and the request builder sendreq.
#include "marketdata/subscription_answers.h"

#include <pybind11/pybind11.h>

#include <mutex>
#include <string>

#include "foundation/class_registry.h"
#include "foundation/host.h"
#include "foundation/shown_values.h"
#include "foundation/time_stamps.h"
#include "foundation/values.h"
#include "marketdata/answer_routing.h"
#include "marketdata/api_guard.h"
#include "marketdata/connection_login.h"
#include "marketdata/md_state.h"
#include "records/error_info.h"
#include "records/field_dict.h"
#include "records/flow_wait.h"
#include "records/keys/calls.h"
#include "records/keys/common.h"
#include "records/keys/instruments.h"
#include "records/keys/orders.h"
#include "records/keys/session.h"

namespace py = pybind11;

namespace fxlink::marketdata {

void req_back(MdState& st, py::handle data, bool rtn) {
    PyObject* notify = st.notify.ptr();
    if (notify == Py_None) return;
    PyObject* key = rtn ? keys::rtn_queue : keys::ans_queue;
    int present = PySequence_Contains(notify, key);
    if (present < 0) throw py::error_already_set();
    if (!present) return;
    py::object channel = py::reinterpret_steal<py::object>(PyObject_GetItem(notify, key));
    if (!channel) throw py::error_already_set();
    channel.attr("put")(data);
}

namespace {

py::dict query_record() {
    py::dict record;
    record[py::handle(keys::reqfunc)] = py::str("ReqQry");
    record[py::handle(keys::product)] = py::str("");
    return record;
}

// One unfiltered, unbatched (un)subscription from the caller's thread.
void direct_request(PyObject* self, PyObject* ids, bool subscribe) {
    MdState& st = state_of(self);
    py::list encoded;
    for (py::handle id : py::reinterpret_borrow<py::object>(ids)) {
        PyObject* bytes = PyUnicode_AsUTF8String(id.ptr());
        if (bytes == nullptr) throw py::error_already_set();
        encoded.append(py::reinterpret_steal<py::object>(bytes));
    }
    py::dict record = query_record();
    records::wait_for_flow(st.flow_control.ptr(), record.ptr(), &st.ended);
    ++st.request_id;
    const char* method = subscribe ? "SubscribeMarketData" : "UnSubscribeMarketData";
    py::object code = call_api_method(st, method, py::make_tuple(encoded, py::len(encoded)), method);
    if (!code) return;
    log_line(st,
             stamps::long_form() + (subscribe ? " -订阅行情,合约:" : " -退订行情,合约:") + dailylog::shown_repr(ids) +
                 "-" + result_text(code),
             false);
    int sent = PyObject_RichCompareBool(code.ptr(), py::int_(0).ptr(), Py_EQ);
    if (sent < 0) throw py::error_already_set();
    if (sent) st.flow_control.attr("add_reqtime")(record);
}

PyObject* subscribe_direct(PyObject* self, PyObject* ids) {
    return boundary::call([&]() -> PyObject* {
        direct_request(self, ids, true);
        Py_RETURN_NONE;
    });
}

PyObject* unsubscribe_direct(PyObject* self, PyObject* ids) {
    return boundary::call([&]() -> PyObject* {
        direct_request(self, ids, false);
        Py_RETURN_NONE;
    });
}

// One answer per instrument: acknowledged on _RoadOne; an error is logged
// and printed; a successful unsubscription drops the instrument's cache entry.
void handle_answer(MdState& st, PyObject* const* args, bool subscribe) {
    py::object info = py::reinterpret_steal<py::object>(records::field_dict(args[1]));
    if (!info) throw py::error_already_set();
    py::dict ack;
    ack[py::handle(keys::nRequestID)] = py::handle(args[2]);
    ack[py::handle(keys::bIsLast)] = py::handle(args[3]);
    ack[py::handle(keys::pRspInfo)] = info;
    st.response_acks.attr("put_nowait")(ack);

    PyObject* instrument = args[0] == Py_None ? nullptr : PyObject_GetAttr(args[0], keys::InstrumentID);
    if (args[0] != Py_None && instrument == nullptr) throw py::error_already_set();
    py::object id = py::reinterpret_steal<py::object>(instrument);
    if (records::is_error_info(info.ptr())) {
        log_line(st,
                 stamps::long_form() + (subscribe ? "-行情订阅失败,合约码:" : "-退订行情失败,合约码:") +
                     (id ? values::text_of(id) : std::string()) + ",错误信息:" + field_text(info, keys::ErrorMsg),
                 true);
        return;
    }
    if (subscribe || !id) return;
    std::lock_guard<gil::GilMutex> guard(st.cache_mutex);
    if (PyDict_DelItem(st.quote.ptr(), id.ptr()) < 0) {
        if (!PyErr_ExceptionMatches(PyExc_KeyError)) throw py::error_already_set();
        PyErr_Clear();
    }
}

template <bool Subscribe>
PyObject* on_rsp_subscription(PyObject* self, PyObject* const* args, Py_ssize_t nargs) {
    const char* name = Subscribe ? "OnRspSubMarketData" : "OnRspUnSubMarketData";
    return callback_boundary(self, name, [&] {
        if (nargs != 4) {
            PyErr_Format(PyExc_TypeError, "%s() takes 4 arguments (%zd given)", name, nargs);
            throw py::error_already_set();
        }
        handle_answer(state_of(self), args, Subscribe);
    });
}

PyObject* on_rsp_error(PyObject*, PyObject*, PyObject*) { Py_RETURN_NONE; }

void req_back_method(py::object self, py::object data, py::object rtn) {
    int truth = PyObject_IsTrue(rtn.ptr());
    if (truth < 0) throw py::error_already_set();
    req_back(state_of(self.ptr()), data, truth == 1);
}

// Builds a login or subscription request for the market-data sender, which
// takes (API call, structure or None, operation text, request record).
void sendreq(py::object self, py::object name, py::object kw) {
    MdState& st = state_of(self.ptr());
    const std::string which = PyUnicode_Check(name.ptr()) ? values::text_of(name) : std::string();
    py::object structure = py::none();
    const char* method;
    const char* text;
    if (which == "ReqUserLogin") {
        method = "ReqUserLogin";
        text = "请求账户登录";
    } else if (which == "SubscribeMarketData") {
        method = "SubscribeMarketData";
        text = "订阅行情";
    } else {
        return;
    }
    kw[py::handle(keys::reqfunc)] = py::str("ReqQry");
    kw[py::handle(keys::product)] = py::str("");
    if (which == "ReqUserLogin") structure = make_login_request(st);
    st.send_queue.attr("put")(py::make_tuple(st.api.attr(method), structure, py::str(text), kw));
}

PyMethodDef subscription_defs[] = {
    {"SubscribeMarketData", subscribe_direct, METH_O, "Subscribe a list of instrument ids at once (no batching)."},
    {"UnSubscribeMarketData", unsubscribe_direct, METH_O, "Unsubscribe a list of instrument ids at once."},
    {"OnRspSubMarketData", classes::fast(on_rsp_subscription<true>), METH_FASTCALL, "Subscription answer."},
    {"OnRspUnSubMarketData", classes::fast(on_rsp_subscription<false>), METH_FASTCALL, "Unsubscription answer."},
    {"OnRspError", classes::fast(on_rsp_error), METH_VARARGS | METH_KEYWORDS, "Error answer: ignored."},
};

}  // namespace

void install_subscription_answers(py::handle cls) {
    for (PyMethodDef& def : subscription_defs) classes::add_native_method(cls, &def);
    cls.attr("ReqBack") =
        py::cpp_function(req_back_method, py::name("ReqBack"), py::is_method(cls),
                         py::sibling(py::getattr(cls, "ReqBack", py::none())), py::arg("data"), py::arg("rtn"));
    cls.attr("sendreq") = py::cpp_function(sendreq, py::name("sendreq"), py::is_method(cls),
                                           py::sibling(py::getattr(cls, "sendreq", py::none())), py::arg("reqfuncname"),
                                           py::arg("kw") = classes::default_arg("MdApi", "sendreq.kw"));
}

}  // namespace fxlink::marketdata
