/*
 * Answers get_order_risk by handing the backtest's own books and one fixed rule set to the shared
 * trader::orders::order_risk; nothing is counted here. The Python method and C++ callers meet in
 * the same order_risk function, so both get the same rules.
 */
#include "backtest/order_risk.h"

#include "backtest/method_calls.h"
#include "records/keys/codes.h"
#include "trader/orders/order_risk.h"

namespace py = pybind11;

namespace fxlink::backtest {
namespace {

namespace orders = trader::orders;

// Fixed at compile time: a changed switch changes the statistics for both kinds of caller.
constexpr orders::RiskRules kRiskRules{.options_by_underlying = false,
                                       .legs_of_requested = true,
                                       .unfilled_ratio_by_code = true,
                                       .czce_ids_must_read = true,
                                       .open_and_close = false};

PyObject* order_risk_of(BacktestSession& st, Args a) { return order_risk(st, a[0]).release().ptr(); }

constexpr methods::Row kOrderRiskRows[] = {
    {"get_order_risk",
     methods::method<order_risk_of>,
     {methods::opt("InstrumentID", "")},
     "TraderBackTestApi.get_order_risk(self, InstrumentID: str = '') -> dict\n\n"
     "报单次数、撤单次数、多空开仓成交总手数、自成交数、信息量、报单成交比\n"
     "(cancel_count, open_volume, order_count, self_trade_count, order_exe, otr, repeat)"},
};

}  // namespace

py::dict order_risk(BacktestSession& st, PyObject* instrument_id) {
    // The lock travels with the books and is not taken here. The index is lent as a plain pointer
    // and stays owned by the session.
    return orders::order_risk(
        orders::RiskBooks{st.data_lock, st.OrderDict, st.TradeDict, st.ProductPropertyDict, st.order_index.get()},
        instrument_id, kRiskRules);
}

extern const methods::Table order_risk_methods{kOrderRiskRows};

}  // namespace fxlink::backtest
