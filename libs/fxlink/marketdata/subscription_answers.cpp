// Direct subscriptions, CTP's subscription and unsubscription answers,
// answer routing (ReqBack) and the request builder sendreq.
#include "marketdata/subscription_answers.h"

#include <pybind11/pybind11.h>

#include <mutex>
#include <string>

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

// Replies are optional for the client: with Notify None, or without the key asked for, the message
// is dropped silently. The channel is looked up at each call, so one added to the dict later is
// used from then on.
void req_back(MdState& st, py::handle data, bool rtn) {
    PyObject* notify = st.notify.ptr();
    if (notify == Py_None) return;
    PyObject* key = rtn ? keys::rtn_queue : keys::ans_queue;
    // Three outcomes: below 0 the lookup itself failed and its error is passed on, 0 means no such
    // channel, 1 means present.
    int present = PySequence_Contains(notify, key);
    if (present < 0) throw py::error_already_set();
    if (!present) return;
    py::object channel = py::reinterpret_steal<py::object>(PyObject_GetItem(notify, key));
    if (!channel) throw py::error_already_set();
    channel.attr("put")(data);
}

namespace {

// Holds the same two entries that sendreq and send_request write, so flow control sees a direct
// call as the same kind of request as a queued one.
py::dict query_record() {
    py::dict record;
    record[py::handle(keys::reqfunc)] = py::str("ReqQry");
    record[py::handle(keys::product)] = py::str("");
    return record;
}

// One unfiltered, unbatched (un)subscription from the caller's thread.
void direct_request(MdState& st, PyObject* ids, bool subscribe) {
    // Encoded before the flow-control wait, so an id that is not a text raises without a wait or a
    // request number being spent. The argument is iterated, so a single id must come inside a
    // list: the bare text "ab" would be sent as "a" and "b".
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
    // No result object means there is no return code to log and nothing to count.
    if (!code) return;
    log_line(st,
             stamps::long_form() + (subscribe ? " -订阅行情,合约:" : " -退订行情,合约:") + dailylog::shown_repr(ids) +
                 "-" + result_text(code),
             false);
    // Only a request the API accepted, code 0, is entered in flow control. A negative result is a
    // failed comparison, not a refusal.
    int sent = PyObject_RichCompareBool(code.ptr(), py::int_(0).ptr(), Py_EQ);
    if (sent < 0) throw py::error_already_set();
    if (sent) st.flow_control.attr("add_reqtime")(record);
}

// The template makes two functions of the same plain signature out of one body, as the method
// table needs one function for each row.
template <bool Subscribe>
void direct_method(MdState& st, methods::Args a) {
    direct_request(st, a[0], Subscribe);
}

// One answer per instrument: acknowledged on _RoadOne; an error is logged
// and printed; a successful unsubscription drops the instrument's cache entry.
void handle_answer(MdState& st, methods::Args args, bool subscribe) {
    // The acknowledgement outlives this callback in a channel, while CTP's structures are valid
    // only during the callback; hence a dict of the fields and not the structure itself.
    py::object info = py::reinterpret_steal<py::object>(records::field_dict(args[1]));
    if (!info) throw py::error_already_set();
    py::dict ack;
    ack[py::handle(keys::nRequestID)] = py::handle(args[2]);
    ack[py::handle(keys::bIsLast)] = py::handle(args[3]);
    ack[py::handle(keys::pRspInfo)] = info;
    // Runs on the API's callback thread, which must not be held up, so the put does not wait.
    st.response_acks.attr("put_nowait")(ack);

    // The API may pass no instrument. The id then stays empty: an error is logged with a blank
    // code, and no cache entry is touched.
    PyObject* instrument = args[0] == Py_None ? nullptr : PyObject_GetAttr(args[0], keys::InstrumentID);
    if (args[0] != Py_None && instrument == nullptr) throw py::error_already_set();
    py::object id = py::reinterpret_steal<py::object>(instrument);
    if (records::is_error_info(info.ptr())) {
        log_line(st,
                 stamps::long_form() + (subscribe ? "-行情订阅失败,合约码:" : "-退订行情失败,合约码:") +
                     (id ? values::text_of(id) : std::string()) + ",错误信息:" + field_text(info, keys::ErrorMsg),
                 true);
        // Leaves before the cache is touched: after a refused unsubscription the instrument's last
        // quote stays as it is.
        return;
    }
    if (subscribe || !id) return;
    std::lock_guard<gil::GilMutex> guard(st.cache_mutex);
    // queue_batches already removed the entry when it queued the unsubscription, but a quote
    // arriving before this answer may have put it back. A missing key is therefore an ordinary
    // case and its KeyError is cleared.
    if (PyDict_DelItem(st.quote.ptr(), id.ptr()) < 0) {
        if (!PyErr_ExceptionMatches(PyExc_KeyError)) throw py::error_already_set();
        PyErr_Clear();
    }
}

template <bool Subscribe>
void on_rsp_subscription(MdState& st, methods::Args a) {
    handle_answer(st, a, Subscribe);
}

void on_rsp_error(PyObject*, methods::Args) {}

void req_back_method(MdState& st, methods::Args a) {
    // rtn may be any Python object, so its truth value decides, and an error raised while finding
    // it is passed on.
    int truth = PyObject_IsTrue(a[1]);
    if (truth < 0) throw py::error_already_set();
    req_back(st, a[0], truth == 1);
}

// Builds a login or subscription request for the market-data sender, which
// takes (API call, structure or None, operation text, request record).
void sendreq(MdState& st, methods::Args a) {
    py::handle name = a[0], kw = a[1];
    // A name that is not a text becomes the empty string, matches neither request and is ignored
    // like any unknown name.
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
    // From here on the caller's own dict is changed and queued, not a copy, so later changes to it
    // are seen by the sender. An unknown name has returned before this point and left it
    // untouched.
    kw[py::handle(keys::reqfunc)] = py::str("ReqQry");
    kw[py::handle(keys::product)] = py::str("");
    // For a subscription the structure stays None, which tells send_request to take the ids from
    // the record's InstrumentIDList. A login carries its structure, built now and not when it is
    // sent.
    if (which == "ReqUserLogin") structure = make_login_request(st);
    // Four parts, against the three of queue_batches. send_request tells them apart by length and
    // never resends a four-part request.
    st.send_queue.attr("put")(py::make_tuple(st.api.attr(method), structure, py::str(text), kw));
}

using methods::arg;

// Methods the client calls go through methods::method; the answers called by the API go through
// md_callback.
constexpr methods::Row kSubscriptionAnswerRows[] = {
    {"SubscribeMarketData",
     methods::method<direct_method<true>>,
     {arg("InstrumentIDList")},
     "Subscribe a list of instrument ids at once (no batching)."},
    {"UnSubscribeMarketData",
     methods::method<direct_method<false>>,
     {arg("InstrumentIDList")},
     "Unsubscribe a list of instrument ids at once."},
    {"OnRspSubMarketData",
     md_callback<on_rsp_subscription<true>>,
     {arg("pSpecificInstrument"), arg("pRspInfo"), arg("nRequestID"), arg("bIsLast")},
     "Subscription answer."},
    {"OnRspUnSubMarketData",
     md_callback<on_rsp_subscription<false>>,
     {arg("pSpecificInstrument"), arg("pRspInfo"), arg("nRequestID"), arg("bIsLast")},
     "Unsubscription answer."},
    {"OnRspError",
     md_callback<on_rsp_error>,
     {arg("pRspInfo"), arg("nRequestID"), arg("bIsLast")},
     "Error answer: ignored."},
    {"ReqBack",
     methods::method<req_back_method>,
     {arg("data"), arg("rtn")},
     "Put a message on the client's reply channel in Notify."},
    {"sendreq",
     methods::method<sendreq>,
     {arg("reqfuncname"), methods::opt("kw", methods::shared)},
     "Queue a login or subscription request for the sender."},
};

}  // namespace

extern const methods::Table subscription_answer_methods{kSubscriptionAnswerRows};

}  // namespace fxlink::marketdata
