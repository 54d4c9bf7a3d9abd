/*
 * Gives Python two ways to work out commission, both ending in the rule under trader/rates with
 * the same ordering rules. One gathers the session's lock, trade and product dictionaries and a
 * rate lookup into a books value; the other takes its six values from the caller and reads nothing
 * from the session.
 */
#include "backtest/trade_commission.h"

#include "backtest/chronological_sort.h"
#include "backtest/method_calls.h"
#include "backtest/rate_lookups.h"
#include "records/instrument_kind.h"
#include "records/keys/codes.h"
#include "trader/rates/trade_commission.h"

namespace py = pybind11;

namespace fxlink::backtest {
namespace {

namespace rates = trader::rates;

PyObject* trade_commission_of(BacktestSession& st, Args a) {
    return PyFloat_FromDouble(trade_commission(st, a[0], a[1], flag_arg(a[2])));
}

// release() hands the new reference to the Python caller; without it the result would be dropped
// on return.
PyObject* side_commission_of(BacktestSession&, Args a) {
    return rates::calculate_trade_commission(a[0], a[1], a[2], a[3], a[4], a[5], kOrderingRules).release().ptr();
}

using methods::arg;
using methods::method;
using methods::opt;

constexpr methods::Row kTradeCommissionRows[] = {
    {"get_trade_commission",
     method<trade_commission_of>,
     {opt("InstrumentID", ""), opt("TradeID", ""), opt("block", false)},
     "TraderBackTestApi.get_trade_commission(self, InstrumentID: str = '', TradeID: str = '', block=False) "
     "-> float\n\n成交手续费: 开仓按开仓费率, 上期所和能源中心平仓按平今/平仓标志, 其他交易所按时间顺序匹配平今"},
    {"_calculate_trade_commission",
     method<side_commission_of>,
     {arg("trade_s_e"), arg("Direction"), arg("OffsetFlag"), arg("TradeID"), arg("VolumeMultiple"), arg("m")},
     "TraderBackTestApi._calculate_trade_commission(self, trade_s_e: dict, Direction, OffsetFlag, TradeID, "
     "VolumeMultiple, m) -> float\n\n一个持仓方向的平仓手续费, 按时间顺序匹配平今与平昨"},
};

}  // namespace

double trade_commission(BacktestSession& st, PyObject* instrument_id, PyObject* trade_id, bool block) {
    // The lookup captures `st` and `block` by reference and the key index is passed as a raw
    // pointer, so the books value must not outlive this call.
    rates::CommissionBooks books{st.data_lock,
                                 st.TradeDict,
                                 st.ProductPropertyDict,
                                 [&](PyObject* instrument, PyObject* record) {
                                     // The record picks the rate source: an option goes to the
                                     // lookup that takes `block`, and for any other instrument
                                     // `block` has no effect.
                                     return records::is_option(record) ? option_commission_rates(st, instrument, block)
                                                                       : symbol_commission_rates(st, instrument);
                                 },
                                 kOrderingRules,
                                 nullptr,
                                 st.trade_keys.get()};
    return rates::trade_commission(books, instrument_id, trade_id);
}

extern const methods::Table trade_commission_methods{kTradeCommissionRows};

}  // namespace fxlink::backtest
