// Answers of the position-summary query (OnRspQryInvestorPosition): each
// InvestorPositionRecord is stored or merged into _PositionDict under
// InstrumentID + PosiDirection + PositionDate. The last answer logs, writes
// the position snapshot and then, while logged out, subscribes the quotes of
// the held instruments, or, once logged in, refreshes the CTP margins of the
// answer's instrument in _Position and pushes all positions.
#include <pybind11/pybind11.h>

#include <string>

#include "foundation/held_walk.h"
#include "foundation/values.h"
#include "foundation/worker_loop.h"
#include "records/combination_ids.h"
#include "records/keys/account.h"
#include "records/keys/codes.h"
#include "records/keys/common.h"
#include "records/keys/market_data.h"
#include "records/keys/positions.h"
#include "records/keys/rates.h"
#include "trader/responses/answer_branches.h"
#include "trader/responses/book_pushes.h"
#include "trader/responses/book_records.h"
#include "trader/responses/snapshot_files.h"
#include "trader/session/session_log.h"

namespace py = pybind11;

namespace fxlink::trader::responses {
namespace {

py::object sum_of(const py::object& a, PyObject* b) {
    PyObject* sum = PyNumber_Add(a.ptr(), b);
    if (sum == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(sum);
}

// margin_long, margin_short, exch_margin and margin of `position` from the
// summaries of its instrument: UseMargin by side ("2" long, "3" short),
// ExchangeMargin of every side; a sum over no record is 0.0, or the integer
// 0 without `float_sums`.
void refresh_margins(PipelineState& st, PyObject* instrument_id, PyObject* position, bool float_sums) {
    py::object zero = float_sums ? py::object(py::float_(0.0)) : py::object(py::int_(0));
    py::object margin_long = zero, margin_short = zero, exch_margin = zero;
    // The position, each summary and its direction are held while they are
    // read: comparing or adding their values can run Python code that takes
    // them out of their books.
    const py::object held_position = py::reinterpret_borrow<py::object>(position);
    for (py::handle held : walks::dict_values(st.PositionDict.ptr())) {
        PyObject* record = held.ptr();
        if (!values::equals(field(record, keys::InstrumentID), instrument_id)) continue;
        const py::object held_direction = py::reinterpret_borrow<py::object>(field(record, keys::PosiDirection));
        PyObject* direction = held_direction.ptr();
        if (values::equals(direction, keys::long_code))
            margin_long = sum_of(margin_long, field(record, keys::UseMargin));
        else if (values::equals(direction, keys::short_code))
            margin_short = sum_of(margin_short, field(record, keys::UseMargin));
        exch_margin = sum_of(exch_margin, field(record, keys::ExchangeMargin));
    }
    py::object margin = sum_of(margin_long, margin_short.ptr());
    py::handle p(position);
    p[py::handle(keys::margin_long)] = margin_long;
    p[py::handle(keys::margin_short)] = margin_short;
    p[py::handle(keys::exch_margin)] = exch_margin;
    p[py::handle(keys::margin)] = margin;
}

// The distinct instruments of the position book that the instrument table
// lists, in book order.
py::list held_listed_instruments(PipelineState& st) {
    py::list ids;
    py::set seen;
    DataLock lock(st);
    for (py::handle record : walks::dict_values(st.PositionDict)) {
        // The id is held too: hashing it can run Python code that edits the record.
        const py::object held_id = py::reinterpret_borrow<py::object>(field(record.ptr(), keys::InstrumentID));
        PyObject* id = held_id.ptr();
        int listed = PyDict_Contains(st.ProductPropertyDict.ptr(), id);
        if (listed < 0) throw py::error_already_set();
        if (!listed || seen.contains(id)) continue;
        seen.add(py::handle(id));
        ids.append(py::handle(id));
    }
    return ids;
}

}  // namespace

void on_position_answer(ResponseContext& ctx, const Answer& answer) {
    PipelineState& st = ctx.st;
    const AnswerRules& rules = ctx.rules;
    const bool has_record = carries_record(answer);
    if (has_record) {
        DataLock lock(st);
        py::str key = joined_fields(answer.rsp, {keys::InstrumentID, keys::PosiDirection, keys::PositionDate});
        store_or_merge(st.PositionDict.ptr(), key.ptr(), answer.rsp);
    }
    if (!answer.is_last) return;

    std::string line;  // written outside the lock
    {
        DataLock lock(st);
        if (st.is_login.load() && has_record) {
            const py::object held_id = py::reinterpret_borrow<py::object>(field(answer.rsp, keys::InstrumentID));
            PyObject* id = held_id.ptr();
            if (rules.refreshes_spread_view && records::is_combination_id(id)) {
                st.services.refresh_positions(id);
            } else {
                PyObject* position = PyDict_GetItemWithError(st.Position.ptr(), id);
                if (position == nullptr && PyErr_Occurred()) throw py::error_already_set();
                if (position != nullptr) refresh_margins(st, id, position, rules.float_margin_sums);
            }
        }
        if (rules.position_line_shows_request)
            line = " -查询账户持仓汇总成功,nRequestID:" + values::text_of(answer.request_id) +
                   ",参数:" + values::text_of(answer.kw) + "\n";
        else
            line = " -查询账户持仓汇总成功\n";
    }
    log_line(st, line, false);
    position_snapshot(st, ctx.positions_csv);  // the frame under data_lock, the file after it

    if (st.is_login.load() || !rules.subscribes_held_instruments) {
        if (values::truthy(st.Position)) push(st, keys::pos, st.Position.ptr());
    } else if (!st.Subscribequeue.is_none()) {
        py::dict command;
        command[py::handle(keys::Subscribe)] = held_listed_instruments(st);
        if (workers::put(st.Subscribequeue.ptr(), command.ptr()) < 0) throw py::error_already_set();
    }
}

}  // namespace fxlink::trader::responses
