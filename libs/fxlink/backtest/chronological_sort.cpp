/*
 * Exposes the trading session's record ordering to Python under the backtest's own rules,
 * kOrderingRules, which the trade commission shares.
 */
#include "backtest/chronological_sort.h"

#include "backtest/method_calls.h"

namespace py = pybind11;

namespace fxlink::backtest {
namespace {

namespace rates = trader::rates;

// The session is not used: the order depends on the records and on trade_or_pos, which
// ordering_mode turns into the mode before the sort starts.
PyObject* chronological_records(BacktestSession&, Args a) {
    return rates::ordered_records(a[0], rates::ordering_mode(a[1]), kOrderingRules, {}).release().ptr();
}

constexpr methods::Row kChronologicalSortRows[] = {
    {"sort_by_datetime_and_tradeid",
     methods::method<chronological_records>,
     {methods::arg("data_list"), methods::arg("trade_or_pos")},
     "TraderBackTestApi.sort_by_datetime_and_tradeid(self, data_list, trade_or_pos)\n\n"
     "按TradeDate+TradeTime合并的日期时间升序排序，相同日期时间按TradeID升序排序\n"
     "TradeDate: \"20251024\" (%Y%m%d), TradeTime: \"22:31:49\" (%H:%M:%S)"},
};

}  // namespace

extern const methods::Table chronological_sort_methods{kChronologicalSortRows};

}  // namespace fxlink::backtest
