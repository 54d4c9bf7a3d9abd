// Position-detail answers (OnRspQryInvestorPositionDetail): each detail is
// stored under its key in _PositionDetailDict, or merged into the stored
// record. The last answer logs the load, writes the position-detail snapshot
// and, while the session is still logged out, queues the start-up follow-up
// queries, the account query last: its answer completes the initialisation. Once logged in, the last answer
// refreshes and pushes its instrument's position view instead.
#include <pybind11/pybind11.h>

#include <string>

#include "foundation/host.h"
#include "foundation/time_stamps.h"
#include "foundation/values.h"
#include "records/instrument_kind.h"
#include "records/keys/calls.h"
#include "records/keys/codes.h"
#include "records/keys/common.h"
#include "records/keys/instruments.h"
#include "records/keys/orders.h"
#include "records/keys/positions.h"
#include "records/position_detail_record.h"
#include "trader/responses/answer_branches.h"
#include "trader/responses/book_pushes.h"
#include "trader/responses/book_records.h"
#include "trader/responses/snapshot_files.h"
#include "trader/session/request_fields.h"
#include "trader/session/session_log.h"

namespace py = pybind11;
using namespace pybind11::literals;

namespace fxlink::trader::responses {
namespace {

void store_detail(PipelineState& st, PyObject* detail) {
    py::str key = records::detail_key(detail);
    PyObject* book = st.PositionDetailDict.ptr();
    PyObject* stored = PyDict_GetItemWithError(book, key.ptr());
    if (stored == nullptr) {
        if (PyErr_Occurred()) throw py::error_already_set();
        if (PyDict_SetItem(book, key.ptr(), detail) < 0) throw py::error_already_set();
    } else if (PyDict_Update(stored, detail) < 0) {
        throw py::error_already_set();
    }
}

// A start-up follow-up query: a step of the login chain.
void queue_follow_up(PipelineState& st, PyObject* reqfuncname, py::dict kw = py::dict()) {
    kw[py::handle(keys::no_back)] = py::bool_(true);
    st.services.queue_request(reqfuncname, kw.ptr());
}

void queue_for(PipelineState& st, PyObject* reqfuncname, py::handle instrument) {
    py::dict kw;
    kw[py::handle(keys::InstrumentID)] = instrument;
    queue_follow_up(st, reqfuncname, kw);
}

// The option's trading cost, priced at its strike.
void queue_option_cost(PipelineState& st, py::handle instrument, PyObject* record) {
    py::dict kw;
    kw[py::handle(keys::InstrumentID)] = instrument;
    kw[py::handle(keys::InputPrice)] = required(record, keys::StrikePrice);
    kw[py::handle(keys::UnderlyingPrice)] = py::int_(0);
    kw[py::handle(keys::HedgeFlag)] = py::handle(keys::speculation_code);
    queue_follow_up(st, keys::ReqQryOptionInstrTradeCost, kw);
}

// The distinct instruments of the position-detail frame whose Volume is 0
// (`closed`) or is not 0, in frame order.
py::list detail_instruments(const py::object& frame, bool closed) {
    py::object pl = host().polars;
    py::object volume = pl.attr("col")(py::handle(keys::Volume));
    py::object test = closed ? volume.attr("__eq__")(0) : volume.attr("__ne__")(0);
    return frame.attr("filter")(test)
        .attr("get_column")(py::handle(keys::InstrumentID))
        .attr("unique")("maintain_order"_a = true)
        .attr("to_list")();
}

// The instrument's record in the table, or nullptr.
PyObject* listed_instrument(PipelineState& st, py::handle instrument) {
    PyObject* record = PyDict_GetItemWithError(st.ProductPropertyDict.ptr(), instrument.ptr());
    if (record == nullptr && PyErr_Occurred()) throw py::error_already_set();
    return record;
}

// The start-up follow-up queries, in queue order: the rates of every
// instrument CTP answers for; with the detail sets of the position-detail
// frame, the rates (closed details) and the option trading costs (open
// details) of the listed instruments; with `snapshots_and_account` also the
// market snapshots of the open details' instruments and last the account
// query, whose answer completes the initialisation.
void queue_startup_follow_ups(PipelineState& st, bool snapshots_and_account) {
    queue_follow_up(st, keys::ReqQryInstrumentMarginRate);
    queue_follow_up(st, keys::ReqQryInstrumentCommissionRate);
    queue_follow_up(st, keys::ReqQryOptionInstrCommRate);
    py::object frame = st.PositionDetailData;
    if (frame.attr("height").cast<Py_ssize_t>() > 0) {
        for (py::handle instrument : detail_instruments(frame, true)) {
            PyObject* record = listed_instrument(st, instrument);
            if (record == nullptr) continue;
            if (records::is_option(record)) {
                queue_option_cost(st, instrument, record);
                queue_follow_up(st, keys::ReqQryOptionInstrCommRate);
            } else {
                queue_for(st, keys::ReqQryInstrumentMarginRate, instrument);
                queue_for(st, keys::ReqQryInstrumentCommissionRate, instrument);
            }
        }
        for (py::handle instrument : detail_instruments(frame, false)) {
            PyObject* record = listed_instrument(st, instrument);
            if (record == nullptr) continue;
            if (records::is_option(record)) queue_option_cost(st, instrument, record);
            if (snapshots_and_account) queue_for(st, keys::ReqQryDepthMarketData, instrument);
        }
    }
    if (snapshots_and_account) queue_follow_up(st, keys::ReqQryTradingAccount);
}

}  // namespace

void on_position_detail(ResponseContext& ctx, const Answer& answer) {
    PipelineState& st = ctx.st;
    const AnswerRules& rules = ctx.rules;
    // The backtest takes a fieldless answer for none (the live session's
    // answers always carry their structure).
    const bool record = rules.backtest ? carries_record(answer) : answer.rsp != Py_None;
    if (record) {
        DataLock lock(st);
        store_detail(st, answer.rsp);
    }
    if (!answer.is_last) return;
    py::object instrument = record ? required(answer.rsp, keys::InstrumentID) : py::object();
    {
        DataLock lock(st);
        if (st.is_login.load() && record) st.services.refresh_positions(instrument.ptr());
        session_log(st, stamps::long_form() + " -查询账户持仓明细成功\n", false);
        position_detail_snapshot(st, ctx.positiondetail_csv, true, rules.detail_sort_by_direction);
        if (!st.is_login.load()) queue_startup_follow_ups(st, rules.detail_follow_ups_with_snapshots);
    }
    if (rules.pushes_all_positions) {
        if (values::truthy(st.Position)) push(st, keys::pos, st.Position.ptr());
        return;
    }
    if (st.is_login.load() && record) {
        PyObject* view = PyDict_GetItemWithError(st.Position.ptr(), instrument.ptr());
        if (view == nullptr) {
            if (PyErr_Occurred()) throw py::error_already_set();
            return;
        }
        py::dict one;
        one[instrument] = py::handle(view);
        push(st, keys::pos, one.ptr());
    }
}

}  // namespace fxlink::trader::responses
