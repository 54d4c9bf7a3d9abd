// The response processor (_checkrsp): takes every ResponseRecord of
// _sendOnRspqueue in arrival order and handles it completely: the error step
// (log; a refused authentication or login ends the process), the empty step
// (log; the live session marks the record {ErrorID: 1, ErrorMsg: "数据为空"}),
// the answer branch of its callback name, and last the ResponseAck that
// releases the query sender. The frame is the live and the backtest
// session's alike; their differences are the AnswerRules.
#include "trader/responses/response_processor.h"

#include <pybind11/pybind11.h>

#include <string>

#include "foundation/host.h"
#include "foundation/shown_values.h"
#include "foundation/time_stamps.h"
#include "foundation/values.h"
#include "foundation/worker_loop.h"
#include "records/error_info.h"
#include "records/keys/calls.h"
#include "records/keys/orders.h"
#include "records/keys/session.h"
#include "trader/responses/answer_branches.h"
#include "trader/session/live_pipeline.h"
#include "trader/session/request_fields.h"
#include "trader/session/session_log.h"

namespace py = pybind11;

namespace fxlink::trader::responses {
namespace {

// The RequestRecord registered under `request_id`, or nullptr.
PyObject* registered(PipelineState& st, PyObject* request_id) {
    PyObject* record = PyDict_GetItemWithError(st.ReqID.ptr(), request_id);
    if (record == nullptr && PyErr_Occurred()) throw py::error_already_set();
    return record;
}

// The request number `n` as an int object, or an empty object for none.
py::object number_object(long long n) { return n == kNoRequest ? py::object() : py::int_(n); }

// The request an error answer is shown with: the RequestRecord of the query
// in flight (live) or of the current counter, when not 0 (backtest), when the
// answer belongs to it; else the ResponseRecord itself.
PyObject* shown_for_error(ResponseContext& ctx, PyObject* record, PyObject* request_id) {
    PipelineState& st = ctx.st;
    const long long current = ctx.rules.error_request_by_counter ? st.nRequestID.load() : st.last_query.load();
    if (ctx.rules.error_request_by_counter ? current == 0 : current == kNoRequest) return record;
    py::object in_flight = number_object(current);
    if (!values::equals(request_id, in_flight.ptr())) return record;
    PyObject* request = registered(st, request_id);
    return request != nullptr ? request : record;
}

py::dict empty_marker() {
    py::dict marker;
    marker[py::handle(keys::ErrorID)] = py::int_(1);
    marker[py::handle(keys::ErrorMsg)] = py::str("数据为空");
    return marker;
}

void error_step(ResponseContext& ctx, PyObject* record, PyObject* rsp, PyObject* info, PyObject* request_id,
                PyObject* last, PyObject* name, PyObject* kw) {
    PipelineState& st = ctx.st;
    py::object operation = required(kw, keys::reqoper);
    py::object message = required(info, keys::ErrorMsg);
    std::string line = stamps::long_form() + " -" + values::text_of(name) + values::text_of(operation) +
                       "失败,错误信息:" + values::text_of(message) + ",nRequestID:" + values::text_of(request_id);
    if (ctx.rules.error_line_shows_last) line += ",bIsLast:" + values::text_of(last);
    line += ",参数:" + dailylog::shown_json(shown_for_error(ctx, record, request_id)) + "\n";
    session_log(st, line);
    if (values::equals(name, keys::OnRspUserLogin) || values::equals(name, keys::OnRspAuthenticate))
        st.services.exit_refused_login();
    if (ctx.rules.comb_action_error_line && values::equals(name, keys::OnRspCombActionInsert))
        session_log(st, stamps::long_form() + " -申请组合失败," + values::text_of(rsp) + "\n", false);
}

// The request an empty answer is shown with: the live session's query in
// flight; the backtest's RequestRecord under the answer's number, else
// under the counter; else the ResponseRecord itself.
PyObject* shown_for_empty(ResponseContext& ctx, PyObject* record, PyObject* request_id) {
    PipelineState& st = ctx.st;
    if (!ctx.rules.empty_request_by_counter) {
        PyObject* request = st.services.own_request(request_id);
        return request != nullptr ? request : record;
    }
    if (PyObject* request = registered(st, request_id)) return request;
    py::int_ counter(st.nRequestID.load());
    if (PyObject* request = registered(st, counter.ptr())) return request;
    return record;
}

void empty_step(ResponseContext& ctx, PyObject* record, PyObject* request_id, PyObject* kw) {
    PipelineState& st = ctx.st;
    PyObject* shown = shown_for_empty(ctx, record, request_id);
    py::object operation = required(kw, keys::reqoper);
    session_log(st,
                stamps::long_form() + " -" + values::text_of(operation) +
                    "失败,数据为空,当前无数据或可能有未知原因错误,参数:" + dailylog::shown(shown) + "\n",
                st.is_login.load());
    if (!ctx.rules.marks_empty_answers) return;
    py::dict marker = empty_marker();
    set_key(record, keys::pRspInfo, marker.ptr());
}

void handle_answer(ResponseContext& ctx, PyObject* record) {
    py::object rsp = required(record, keys::rsp);
    py::object info = required(record, keys::pRspInfo);
    py::object request_id = required(record, keys::nRequestID);
    py::object last = required(record, keys::bIsLast);
    py::object name = required(record, keys::reqfunc);
    py::object kw = required(record, keys::kw);

    if (records::is_error_info(info.ptr())) {
        error_step(ctx, record, rsp.ptr(), info.ptr(), request_id.ptr(), last.ptr(), name.ptr(), kw.ptr());
    } else {
        const bool no_data = rsp.is_none() || (PyDict_Check(rsp.ptr()) && PyDict_GET_SIZE(rsp.ptr()) == 0);
        if (no_data && values::truthy(last.ptr())) empty_step(ctx, record, request_id.ptr(), kw.ptr());
        if (Branch branch = find_branch(name.ptr(), ctx.rules.backtest)) {
            py::object current_info = required(record, keys::pRspInfo);
            Answer answer{record,  rsp.ptr(), current_info.ptr(), request_id.ptr(), values::truthy(last.ptr()),
                          kw.ptr()};
            branch(ctx, answer);
        }
    }

    py::dict ack;
    ack[py::handle(keys::nRequestID)] = required(record, keys::nRequestID);
    ack[py::handle(keys::bIsLast)] = required(record, keys::bIsLast);
    ack[py::handle(keys::pRspInfo)] = required(record, keys::pRspInfo);
    if (workers::put(ctx.st.response_acks.ptr(), ack.ptr()) < 0) throw py::error_already_set();
}

ResponseContext make_context(PipelineState& st, const AnswerRules& rules) {
    const std::string dir = values::text_of(st.log_dir) + "/";
    return ResponseContext{st.self,
                           st,
                           rules,
                           dir + "ProductProperty.csv",
                           dir + "positiondetail.csv",
                           dir + "positions.csv",
                           dir + "positioncombine.csv",
                           dir + "order.csv",
                           dir + "trade.csv"};
}

// A fault of one record ends the processor with the error set: its
// WorkThread reports it and the fatal-error shutdown follows.
PyObject* checkrsp(PyObject* self, methods::Args) {
    return boundary::call([&]() -> PyObject* {
        TraderSession* st = session_of(self);
        if (st == nullptr) return nullptr;
        LivePipeline pipeline(self, *st);
        run_response_processor(pipeline.state(), kLiveRules);
        Py_RETURN_NONE;
    });
}

constexpr methods::Row kResponseProcessorRows[] = {
    {"_checkrsp",
     methods::method<checkrsp>,
     {},
     "Response processor: handle each answer, run the login chain, acknowledge."},
};

}  // namespace

void run_response_processor(PipelineState& st, const AnswerRules& rules) {
    ResponseContext ctx = make_context(st, rules);
    py::object done = py::reinterpret_steal<py::object>(
        workers::run(st.sendOnRspqueue.ptr(), [&](PyObject* item) { handle_answer(ctx, item); }));
    if (!done) throw py::error_already_set();
}

extern const methods::Table response_processor_methods{kResponseProcessorRows};

}  // namespace fxlink::trader::responses
