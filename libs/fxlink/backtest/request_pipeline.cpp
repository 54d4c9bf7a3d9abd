// The backtest session's request pipeline: the query sender (_whilereq),
// the response processor (_checkrsp) and the callback adapter (to_dict).
// Nothing in a backtest feeds them, but each works as the live one does on
// whatever reaches its channel, through the same bodies: the answer wait
// and the response processor of trader/, with the backtest's rules.
//
// The sender numbers each request itself from the session's one request
// counter (order entry draws from it too), admits it at once (a backtest
// has no flow-control channel), prints a refused send whatever no_log says,
// and gives a waiting order insert or cancel answered with an error the
// text of that error as its RequestOutcome.
#include "backtest/request_pipeline.h"

#include <pybind11/pybind11.h>

#include "backtest/method_calls.h"
#include "backtest/pipeline_services.h"
#include "backtest/session_state.h"
#include "foundation/error_boundary.h"
#include "foundation/host.h"
#include "foundation/values.h"
#include "foundation/worker_loop.h"
#include "records/error_info.h"
#include "records/keys/calls.h"
#include "records/keys/orders.h"
#include "records/keys/session.h"
#include "trader/responses/answer_branches.h"
#include "trader/responses/instrument_cache_file.h"
#include "trader/session/answer_wait.h"
#include "trader/session/callback_adapter.h"
#include "trader/session/request_fields.h"
#include "trader/session/request_results.h"
#include "trader/session/sender_steps.h"
#include "trader/session/session_log.h"

namespace py = pybind11;

namespace fxlink::backtest {
namespace {

using trader::PipelineState;
using trader::results::Outcome;

// The wait for each ResponseAck, as the live sender's class attribute.
constexpr double kAnswerWait = 120.0;

bool is_order_request(PyObject* record) {
    py::object name = trader::required(record, keys::reqfuncname);
    return values::equals(name.ptr(), keys::ReqOrderInsert) || values::equals(name.ptr(), keys::ReqOrderAction);
}

// True, None, or an order's error text (shown on _BackSuccFail when no
// caller claims it).
void tell_outcome(PipelineState& st, long long id, PyObject* record, const trader::AnswerWait& wait) {
    if (!wait.waited) {
        trader::results::put_outcome(st, id, Outcome::Unanswered);
        return;
    }
    if (!records::is_error_info(wait.info.ptr())) {
        trader::results::put_outcome(st, id, Outcome::Success);
        return;
    }
    if (!is_order_request(record)) {
        trader::results::put_outcome(st, id, Outcome::Failed);
        return;
    }
    py::object message = trader::required(wait.info.ptr(), keys::ErrorMsg);
    trader::results::put_outcome(st, id, Outcome::Failed, message.ptr());
}

void send_one(PipelineState& st, PyObject* item) {
    trader::PendingRequest p = trader::unpack_pending(item);
    PyObject* record = p.record.ptr();
    const bool no_log = trader::flag_set(record, keys::no_log);
    const bool wait_return = trader::flag_set(record, keys::wait_return);

    trader::wait_for_admission(st, record);
    const long long id = st.nRequestID.fetch_add(1) + 1;
    py::int_ n(id);
    if (PyDict_SetItem(st.ReqID.ptr(), n.ptr(), record) < 0) throw py::error_already_set();
    st.last_query.store(id);

    py::object code = p.method(p.structure, n);
    const std::string line = trader::send_line(p.operation.ptr(), code.ptr(), n.ptr(), record);
    if (!no_log) trader::session_log(st, line, false);
    if (!values::equals(code.ptr(), py::int_(0).ptr())) {
        host().print(line);
        if (wait_return) trader::results::put_outcome(st, id, Outcome::Unanswered);
        return;
    }
    const double limit = py::type::handle_of(py::handle(st.self)).attr("_answer_wait").cast<double>();
    trader::AnswerWait wait = trader::wait_for_answer(st, p.operation.ptr(), record, n, no_log, limit, true);
    if (wait_return) tell_outcome(st, id, record, wait);
    trader::count_sent_request(st, record);
}

PyObject* whilereq(PyObject* self, Args) {
    return boundary::call([&]() -> PyObject* {
        BacktestSession& st = state_of(self);
        BacktestPipeline pipeline(self, st);
        return workers::run(st.sendReqQryqueue.ptr(), [&](PyObject* item) { send_one(pipeline.state(), item); });
    });
}

PyObject* checkrsp(PyObject* self, Args) {
    return boundary::call([&]() -> PyObject* {
        BacktestSession& st = state_of(self);
        BacktestPipeline pipeline(self, st);
        trader::responses::run_response_processor(pipeline.state(), trader::responses::kBacktestRules);
        Py_RETURN_NONE;
    });
}

PyObject* to_dict(BacktestSession& st, Args a) {
    return trader::to_dict_record({st.OnRtnOrderqueue.ptr(), st.OnRtnTradequeue.ptr(), st.sendOnRspqueue.ptr()},
                                  trader::OrderSide::Backtest, a);
}

using methods::arg;
using methods::method;
using methods::opt;

constexpr methods::Row kRequestPipelineRows[] = {
    {"_whilereq",
     method<whilereq>,
     {},
     "TraderBackTestApi._whilereq(self)\n\n查询请求发送线程: 逐个发送请求并等待其应答(回测中无请求)"},
    {"_checkrsp",
     method<checkrsp>,
     {},
     "TraderBackTestApi._checkrsp(self)\n\n响应处理线程: 逐条处理应答并确认(回测中无应答)"},
    {"to_dict",
     method<to_dict>,
     {arg("rsp"), arg("prspinfo"), arg("nRequestID"), arg("bIsLast"), arg("reqfunc"), opt("kw", methods::shared)},
     "TraderBackTestApi.to_dict(self, rsp, prspinfo, nRequestID, bIsLast, reqfunc, kw={'reqfunc': ''})\n\n"
     "把回调的结构转为应答记录, 按回调名放入对应的队列"},
};

}  // namespace

extern const methods::Table request_pipeline_methods{kRequestPipelineRows};

void install_request_pipeline_attributes(py::handle cls) {
    cls.attr("_answer_wait") = py::float_(kAnswerWait);
    trader::responses::install_instrument_cache_clock(cls);
}

}  // namespace fxlink::backtest
