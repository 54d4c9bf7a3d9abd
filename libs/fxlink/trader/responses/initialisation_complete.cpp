/*
 * Values the open position details and carries out the closing steps of the login chain. The
 * valuation walks the details, looks up each instrument and quote, sums the profit and writes
 * per-detail profits back into the same records. The completion marks the session as logged in,
 * then refreshes and pushes the books before it notifies the client. Both work on the shared
 * PipelineState, so the caller's data_lock has to cover the whole run.
 */
#include "trader/responses/initialisation_complete.h"

#include <pybind11/pybind11.h>

#include "foundation/daily_log.h"
#include "foundation/time_stamps.h"
#include "foundation/values.h"
#include "records/instrument_kind.h"
#include "records/keys/account.h"
#include "records/keys/common.h"
#include "records/keys/instruments.h"
#include "records/keys/market_data.h"
#include "records/keys/orders.h"
#include "records/keys/positions.h"
#include "trader/responses/book_pushes.h"
#include "trader/session/request_fields.h"
#include "trader/session/session_log.h"

namespace py = pybind11;

namespace fxlink::trader::responses {
namespace {

// A Python comparison can itself raise; that error is rethrown here, so callers see only true or
// false.
bool compare_values(PyObject* a, PyObject* b, int op) {
    int result = PyObject_RichCompareBool(a, b, op);
    if (result < 0) throw py::error_already_set();
    return result == 1;
}

// The latest quote's LastPrice when LowerLimitPrice <= LastPrice <=
// UpperLimitPrice (NaN fails), else the detail's SettlementPrice.
py::object price_of(PipelineState& st, PyObject* detail, PyObject* instrument_id) {
    PyObject* quote = PyDict_GetItemWithError(st.Quote.ptr(), instrument_id);
    if (quote == nullptr && PyErr_Occurred()) throw py::error_already_set();
    if (quote != nullptr) {
        py::object last = required(quote, keys::LastPrice);
        py::object lower = required(quote, keys::LowerLimitPrice);
        py::object upper = required(quote, keys::UpperLimitPrice);
        // Both limits are inclusive: with limits 3300 and 3700, a last price of 3700 is used and
        // 3701 falls through to the settlement price.
        if (compare_values(lower.ptr(), last.ptr(), Py_LE) && compare_values(last.ptr(), upper.ptr(), Py_LE))
            return last;
    }
    return required(detail, keys::SettlementPrice);
}

// +1 for a buy ("0" or 0), -1 otherwise.
py::int_ sign_of(PyObject* detail) {
    py::object direction = required(detail, keys::Direction);
    const bool buy =
        (PyUnicode_Check(direction.ptr()) && PyUnicode_CompareWithASCIIString(direction.ptr(), "0") == 0) ||
        (PyLong_Check(direction.ptr()) && compare_values(direction.ptr(), py::int_(0).ptr(), Py_EQ));
    return py::int_(buy ? 1 : -1);
}

}  // namespace

py::object startup_float_profit(PipelineState& st) {
    py::object total = py::float_(0.0);
    py::int_ zero(0);
    // The loop adds keys to the detail records, not to the dict being iterated, so the iteration
    // stays valid.
    for (py::handle entry : st.PositionDetailDict.attr("values")()) {
        PyObject* detail = entry.ptr();
        py::object volume = required(detail, keys::Volume);
        // Details with no volume left are skipped before any other field is read, and keep
        // whatever profit fields they already had.
        if (!compare_values(volume.ptr(), zero.ptr(), Py_GT)) continue;
        py::object instrument_id = required(detail, keys::InstrumentID);
        PyObject* instrument = PyDict_GetItemWithError(st.ProductPropertyDict.ptr(), instrument_id.ptr());
        // A null result without a Python error means the instrument is simply not listed; with
        // one, the lookup itself failed.
        if (instrument == nullptr) {
            if (PyErr_Occurred()) throw py::error_already_set();
            session_log(st, stamps::long_form() + " -持仓明细的合约不在合约表中,不计入浮动盈亏:" +
                                py::str(instrument_id).cast<std::string>() + "\n");
            continue;
        }
        py::object multiple = required(instrument, keys::VolumeMultiple);
        py::object price = price_of(st, detail, instrument_id.ptr());
        py::object sign = sign_of(detail);
        py::object open_price = required(detail, keys::OpenPrice);
        // Two lots sold at 3500 with multiple 10 and price 3510 give 2 * 10 * 10 * -1 = -200.
        py::object by_trade = volume * multiple * (price - open_price) * sign;
        total = total + by_trade;
        // Options count towards the total above, but their records get no profit fields.
        if (records::is_option(instrument)) continue;
        set_key(detail, keys::PositionProfitByTrade, by_trade.ptr());
        py::object open_date = required(detail, keys::OpenDate);
        const bool today = compare_values(open_date.ptr(), st.TradingDay.ptr(), Py_EQ);
        // A position opened today is measured from its open price, an older one from the last
        // settlement. Two lots bought at 3500 with multiple 10, last settlement 3490 and price
        // 3510 give 400 by date but 200 by trade.
        py::object base = today ? open_price : required(detail, keys::LastSettlementPrice);
        py::object by_date = (price - base) * volume * multiple * sign;
        set_key(detail, keys::PositionProfitByDate, by_date.ptr());
    }
    return total;
}

void complete_initialisation(ResponseContext& ctx) {
    PipelineState& st = ctx.st;
    // The combination-detail answer refreshes positions only while this flag is set, so such
    // refreshes start from here.
    st.is_login.store(true);
    session_log(st, stamps::long_form() + " -查询账户资金成功\n", false);
    st.spinner = py::bool_(false);
    py::str all("");
    st.services.refresh_positions(all.ptr());
    // Positions are pushed after the refresh so that the client gets the rebuilt views; an empty
    // book sends nothing, while the account goes out regardless.
    if (values::truthy(st.Position)) push(st, keys::pos, st.Position.ptr());
    push(st, keys::account, st.AccountDict.ptr());
    st.services.prime_order_statistics();
    // The reload has just made the day's books: the interpreter's first full
    // collection after it is due, and would otherwise come while the first
    // orders go out, stopping every thread for its length. It is made here,
    // before the client is told it may trade (nothing when the client turned
    // the collector off).
    PyGC_Collect();
    st.services.req_back(Py_True, Py_False);
    session_log(st, "\r" + stamps::long_form() + " -初始化完成\n");
}

}  // namespace fxlink::trader::responses
