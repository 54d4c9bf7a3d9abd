#include "backtest/trade_commission.h"

#include "backtest/chronological_sort.h"
#include "backtest/method_calls.h"
#include "backtest/rate_lookups.h"
#include "foundation/class_registry.h"
#include "records/instrument_kind.h"
#include "records/keys/codes.h"
#include "trader/rates/trade_commission.h"

namespace py = pybind11;

namespace fxlink::backtest {
namespace {

namespace rates = trader::rates;

PyObject* get_trade_commission(PyObject* self, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
    static const char* const names[] = {"InstrumentID", "TradeID", "block"};
    static const Parameters params{"get_trade_commission", names, 3, 0, false};
    return bound_method<3>(self, params, args, nargsf, kwnames, [](BacktestSession& st, PyObject** a) {
        const double total =
            trade_commission(st, arg_or(a, 0, keys::empty), arg_or(a, 1, keys::empty), flag_arg(a[2], false));
        return PyFloat_FromDouble(total);
    });
}

PyObject* calculate_trade_commission(PyObject* self, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
    static const char* const names[] = {"trade_s_e", "Direction", "OffsetFlag", "TradeID", "VolumeMultiple", "m"};
    static const Parameters params{"_calculate_trade_commission", names, 6, 6, false};
    return bound_method<6>(self, params, args, nargsf, kwnames, [](BacktestSession&, PyObject** a) {
        return rates::calculate_trade_commission(a[0], a[1], a[2], a[3], a[4], a[5], kOrderingRules).release().ptr();
    });
}

PyMethodDef kTradeCommissionMethods[] = {
    {"get_trade_commission", fast(get_trade_commission), kFastFlags,
     "TraderBackTestApi.get_trade_commission(self, InstrumentID: str = '', TradeID: str = '', block=False) "
     "-> float\n\n成交手续费: 开仓按开仓费率, 上期所和能源中心平仓按平今/平仓标志, 其他交易所按时间顺序匹配平今"},
    {"_calculate_trade_commission", fast(calculate_trade_commission), kFastFlags,
     "TraderBackTestApi._calculate_trade_commission(self, trade_s_e: dict, Direction, OffsetFlag, TradeID, "
     "VolumeMultiple, m) -> float\n\n一个持仓方向的平仓手续费, 按时间顺序匹配平今与平昨"},
};

}  // namespace

double trade_commission(BacktestSession& st, PyObject* instrument_id, PyObject* trade_id, bool block) {
    rates::CommissionBooks books{st.data_lock,
                                 st.TradeDict,
                                 st.ProductPropertyDict,
                                 [&](PyObject* instrument, PyObject* record) {
                                     return records::is_option(record) ? option_commission_rates(st, instrument, block)
                                                                       : symbol_commission_rates(st, instrument);
                                 },
                                 kOrderingRules,
                                 nullptr,
                                 st.trade_keys.get()};
    return rates::trade_commission(books, instrument_id, trade_id);
}

void install_trade_commission(py::handle cls) {
    for (PyMethodDef& def : kTradeCommissionMethods) classes::add_native_method(cls, &def);
}

}  // namespace fxlink::backtest
