// Answers of the rate queries (margin rates, commission rates, option trading
// costs, option commission rates): the answered rates are merged into the
// instrument's record of _ProductPropertyDict, or into every record of the
// product the answer names, and handed to a waiting caller as its
// QueryResult. The broker trading parameters answer changes nothing.
#include <pybind11/pybind11.h>

#include <vector>

#include "records/keys/common.h"
#include "records/keys/orders.h"
#include "trader/rates/rate_groups.h"
#include "trader/responses/answer_branches.h"
#include "trader/responses/book_records.h"
#include "trader/session/session_log.h"

namespace py = pybind11;

namespace fxlink::trader::responses {
namespace {

using rates::answer_keys;
using KeyList = std::vector<PyObject*>;
using rates::RateGroup;

void merge_into(PyObject* record, const py::dict& rates) {
    if (PyDict_Update(record, rates.ptr()) < 0) throw py::error_already_set();
}

bool no_caller_waits(PyObject* request) {
    if (!PyDict_Check(request)) return false;
    PyObject* no_back = field_or_null(request, keys::no_back);
    if (no_back == nullptr) return false;
    int truth = PyObject_IsTrue(no_back);
    if (truth < 0) throw py::error_already_set();
    return truth == 1;
}

// The QueryResult of an empty last answer: the integer 0 under every key
// (backtest); the live session gives none.
void empty_rate_answer(ResponseContext& ctx, const Answer& answer, const KeyList& rate_keys) {
    if (!ctx.rules.empty_rates_answer_zeros || !answer.is_last) return;
    py::dict rates;
    for (PyObject* k : rate_keys) rates[py::handle(k)] = py::int_(0);
    PyObject* request = ctx.st.services.own_request(answer.request_id);
    if (request != nullptr && !no_caller_waits(request))
        ctx.st.services.put_query_result(answer.request_id, rates.ptr());
}

void on_rate_answer(ResponseContext& ctx, const Answer& answer, const KeyList& rate_keys) {
    if (!carries_record(answer)) {
        empty_rate_answer(ctx, answer, rate_keys);
        return;
    }
    PipelineState& st = ctx.st;
    py::dict rates;
    for (PyObject* k : rate_keys) rates[py::handle(k)] = py::handle(field(answer.rsp, k));
    {
        DataLock lock(st);
        PyObject* table = st.ProductPropertyDict.ptr();
        PyObject* named = field(answer.rsp, keys::InstrumentID);
        PyObject* instrument = PyDict_GetItemWithError(table, named);
        if (instrument == nullptr && PyErr_Occurred()) throw py::error_already_set();
        if (instrument != nullptr) {
            merge_into(instrument, rates);
        } else {
            // A product code: every instrument of that product.
            for (py::handle record : st.services.instruments_of_product(named)) merge_into(record.ptr(), rates);
        }
    }
    if (!answer.is_last) return;
    PyObject* request = st.services.own_request(answer.request_id);
    if (request != nullptr && !no_caller_waits(request)) st.services.put_query_result(answer.request_id, rates.ptr());
}

}  // namespace

void on_margin_rate(ResponseContext& ctx, const Answer& answer) {
    on_rate_answer(ctx, answer, answer_keys(RateGroup::Margin));
}
void on_commission_rate(ResponseContext& ctx, const Answer& answer) {
    on_rate_answer(ctx, answer, answer_keys(RateGroup::Commission));
}
void on_option_cost(ResponseContext& ctx, const Answer& answer) {
    on_rate_answer(ctx, answer, answer_keys(RateGroup::OptionCost));
}
void on_option_commission(ResponseContext& ctx, const Answer& answer) {
    on_rate_answer(ctx, answer, answer_keys(RateGroup::OptionCommission));
}

// The broker's trading parameters leave TradingParams as configured.
void on_broker_trading_params(ResponseContext&, const Answer&) {}

}  // namespace fxlink::trader::responses
