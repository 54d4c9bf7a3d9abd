// Answers of the combination-detail query (OnRspQryInvestorPositionCombineDetail)
// and of the combination-leg query (OnRspQryCombLeg).
//
// Combination details are stored or merged into _PositionCombineDetailDict
// under ComTradeID + OpenDate + LegID + TradeID, and raise _ComTradeID to the
// highest answered combination trade number. The last answer, when the book
// has records, rebuilds and pushes the combination's and its legs' positions
// (logged in only), logs and writes the combination-detail snapshot.
//
// Combination legs: the first record of each combination stays in
// _CombInstrumentIDs; _CombLegIndex maps every answered leg to the
// combinations whose answers named it. Both are written under data_lock.
#include <pybind11/pybind11.h>

#include "foundation/values.h"
#include "records/combination_ids.h"
#include "records/keys/combinations.h"
#include "records/keys/positions.h"
#include "records/position_detail_record.h"
#include "trader/responses/answer_branches.h"
#include "trader/responses/book_pushes.h"
#include "trader/responses/book_records.h"
#include "trader/responses/snapshot_files.h"
#include "trader/session/session_log.h"

namespace py = pybind11;

namespace fxlink::trader::responses {
namespace {

// The answer's ComTradeID as a whole number once its blanks are removed, or
// nothing when it does not read as one (that fits the counter).
std::optional<long long> combination_trade_number(PyObject* value) {
    py::object number;
    if (PyLong_Check(value) && !PyBool_Check(value)) {
        number = py::reinterpret_borrow<py::object>(value);
    } else if (PyUnicode_Check(value)) {
        py::object text = py::reinterpret_borrow<py::str>(value).attr("replace")(" ", "");
        PyObject* parsed = PyLong_FromUnicodeObject(text.ptr(), 10);
        if (parsed == nullptr) {
            if (!PyErr_ExceptionMatches(PyExc_ValueError)) throw py::error_already_set();
            PyErr_Clear();
            return std::nullopt;
        }
        number = py::reinterpret_steal<py::object>(parsed);
    } else {
        return std::nullopt;
    }
    int overflow = 0;
    const long long n = PyLong_AsLongLongAndOverflow(number.ptr(), &overflow);
    if (n == -1 && PyErr_Occurred()) throw py::error_already_set();
    if (overflow != 0) return std::nullopt;
    return n;
}

void raise_combination_trade_number(TraderSession& st, PyObject* value) {
    std::optional<long long> n = combination_trade_number(value);
    if (!n) {
        log_line(st,
                 " -组合持仓明细的ComTradeID无法读作整数,组合成交编号保持" + std::to_string(st.ComTradeID.load()) +
                     ",ComTradeID:" + py::repr(py::handle(value)).cast<std::string>() + "\n",
                 true);
        return;
    }
    long long current = st.ComTradeID.load();
    while (*n > current && !st.ComTradeID.compare_exchange_weak(current, *n)) {
    }
}

// The positions of the combination and its legs, rebuilt and pushed: the
// three views (live), or the whole _Position (backtest).
void refresh_combination(ResponseContext& ctx, PyObject* combination_id) {
    PipelineState& st = ctx.st;
    auto legs = records::combination_legs(combination_id);
    if (!legs) {
        log_line(st,
                 " -组合合约代码不是两腿组合,不刷新其持仓:" + py::repr(py::handle(combination_id)).cast<std::string>() +
                     "\n",
                 true);
        return;
    }
    PyObject* ids[] = {combination_id, legs->first.ptr(), legs->second.ptr()};
    for (PyObject* id : ids) st.services.refresh_positions(id);
    if (ctx.rules.pushes_all_positions) return;
    if (!values::truthy(st.Position)) return;
    py::dict positions;
    for (PyObject* id : ids) {
        PyObject* record = PyDict_GetItemWithError(st.Position.ptr(), id);
        if (record == nullptr && PyErr_Occurred()) throw py::error_already_set();
        if (record != nullptr) positions[py::handle(id)] = py::handle(record);
    }
    if (py::len(positions) == 0) return;
    push(st, keys::pos, positions.ptr());
}

// A combination detail the table does not list is dropped (backtest).
bool stored_here(ResponseContext& ctx, const Answer& answer) {
    if (!ctx.rules.listed_combinations_only) return true;
    const int listed = PyDict_Contains(ctx.st.ProductPropertyDict.ptr(), field(answer.rsp, keys::CombInstrumentID));
    if (listed < 0) throw py::error_already_set();
    return listed == 1;
}

}  // namespace

void on_combination_detail_answer(ResponseContext& ctx, const Answer& answer) {
    PipelineState& st = ctx.st;
    const AnswerRules& rules = ctx.rules;
    const bool has_record = carries_record(answer);
    if (has_record && stored_here(ctx, answer)) {
        DataLock lock(st);
        py::str key = records::combination_key(answer.rsp);
        store_or_merge(st.PositionCombineDetailDict.ptr(), key.ptr(), answer.rsp);
        if (rules.raises_com_trade_id) {
            TraderSession* live = session_of(ctx.self);
            if (live == nullptr) throw py::error_already_set();
            raise_combination_trade_number(*live, field(answer.rsp, keys::ComTradeID));
        }
    }
    if (!answer.is_last || !values::truthy(st.PositionCombineDetailDict)) return;

    if (st.is_login.load() && has_record) refresh_combination(ctx, field(answer.rsp, keys::CombInstrumentID));
    if (rules.pushes_all_positions && values::truthy(st.Position)) push(st, keys::pos, st.Position.ptr());

    DataLock lock(st);
    log_line(st, " -查询账户组合持仓明细成功\n", false);
    combination_detail_snapshot(st, ctx.positioncombine_csv, rules.detail_sort_by_direction);
}

void on_combination_leg_answer(ResponseContext& ctx, const Answer& answer) {
    if (!carries_record(answer)) return;
    TraderSession* live = session_of(ctx.self);
    if (live == nullptr) throw py::error_already_set();
    TraderSession& st = *live;
    DataLock lock(st);  // the leg query and the pair search read both books under it
    PyObject* combination_id = field(answer.rsp, keys::CombInstrumentID);
    PyObject* known = st.CombInstrumentIDs.ptr();
    int stored = PyDict_Contains(known, combination_id);
    if (stored < 0) throw py::error_already_set();
    if (!stored && PyDict_SetItem(known, combination_id, answer.rsp) < 0) throw py::error_already_set();

    PyObject* leg = field_or_null(answer.rsp, keys::LegInstrumentID);
    if (leg == nullptr) return;
    PyObject* combinations = PyDict_SetDefault(st.CombLegIndex.ptr(), leg, py::list().ptr());
    if (combinations == nullptr) throw py::error_already_set();
    int named = PySequence_Contains(combinations, combination_id);
    if (named < 0) throw py::error_already_set();
    if (!named && PyList_Append(combinations, combination_id) < 0) throw py::error_already_set();
}

}  // namespace fxlink::trader::responses
