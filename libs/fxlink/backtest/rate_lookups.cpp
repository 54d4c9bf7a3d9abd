/*
 * Answers margin and commission queries by reading one field of the instrument's table entry on
 * each call and spreading it over the slots of a rates dict. The wrappers registered in the method
 * table pass the id to builders that look it up through table_entry.
 */
#include "backtest/rate_lookups.h"

#include "backtest/mapping_access.h"
#include "backtest/method_calls.h"
#include "records/keys/codes.h"
#include "records/keys/rates.h"
#include "records/rate_records.h"

namespace py = pybind11;

namespace fxlink::backtest {
namespace {

// release() hands the dict's reference to the caller; ptr() alone would dangle once the temporary
// is destroyed.
PyObject* margin_rates_of(BacktestSession& st, Args a) { return symbol_margin_rates(st, a[0]).release().ptr(); }

PyObject* commission_rates_of(BacktestSession& st, Args a) { return symbol_commission_rates(st, a[0]).release().ptr(); }

using methods::method;
using methods::opt;

constexpr methods::Row kRateLookupRows[] = {
    {"get_symbol_marginrate",
     method<margin_rates_of>,
     {opt("InstrumentID", ""), opt("block", true)},
     "TraderBackTestApi.get_symbol_marginrate(self, InstrumentID: str = '', block: bool = True) -> dict\n\n"
     "回测保证金率: 多空按金额保证金率均为合约表的OpenRatioByMoney, 按手数为0"},
    {"get_symbol_commission",
     method<commission_rates_of>,
     {opt("InstrumentID", ""), opt("block", true)},
     "TraderBackTestApi.get_symbol_commission(self, InstrumentID: str = '', block: bool = True) -> dict\n\n"
     "回测手续费率: 按金额为0, 开仓、平仓、平今按手数均为合约表的OpenRatioByVolume"},
};

}  // namespace

py::object table_entry(BacktestSession& st, PyObject* id) { return item(st.ProductPropertyDict, id); }

py::dict symbol_margin_rates(BacktestSession& st, PyObject* id) {
    py::object ratio = item(table_entry(st, id), keys::OpenRatioByMoney);
    py::int_ zero(0);
    // The by-volume pair sits in the middle: a ratio of 0.12 gives 0.12, 0.12, 0, 0, 0.12, 0.12.
    return records::margin_rates({ratio, ratio, zero, zero, ratio, ratio});
}

py::dict symbol_commission_rates(BacktestSession& st, PyObject* id) {
    py::object per_lot = item(table_entry(st, id), keys::OpenRatioByVolume);
    py::int_ zero(0);
    // Each pair is by money, then per lot: a rate of 3 gives 0, 3, 0, 3, 0, 3.
    return records::commission_rates({zero, per_lot, zero, per_lot, zero, per_lot});
}

extern const methods::Table rate_lookup_methods{kRateLookupRows};

}  // namespace fxlink::backtest
