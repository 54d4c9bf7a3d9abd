/*
 * Unpacks the six arguments of the Python call and hands them, with the session's lock, detail
 * frame and account record, to the trader's own mark_detail_profits, so no profit arithmetic lives
 * here.
 */
#include "backtest/detail_profits.h"

#include "backtest/method_calls.h"
#include "trader/positions/detail_profit_frame.h"

namespace py = pybind11;

namespace fxlink::backtest {
namespace {

PyObject* calculate_positiondetail(BacktestSession& st, Args a) {
    // Indexes 0 to 5 follow the parameter order in kDetailProfitRows, self not counted; reordering
    // one without the other would mix up the arguments.
    auto arg = [&](int i) { return py::reinterpret_borrow<py::object>(a[i]); };
    trader::positions::mark_detail_profits(
        st.data_lock, st.PositionDetailData, st.AccountDict,
        trader::positions::DetailMarking{arg(0), arg(1), arg(2), arg(3), arg(4), arg(5)});
    Py_RETURN_NONE;
}

constexpr methods::Row kDetailProfitRows[] = {
    {"_calculate_positiondetail",
     methods::method<calculate_positiondetail>,
     {methods::arg("quote"), methods::arg("VolumeMultiple"), methods::arg("LastPrice"), methods::arg("vol_gt0_expr"),
      methods::arg("is_today_expr"), methods::arg("buy_long")},
     "TraderBackTestApi._calculate_positiondetail(self, quote, VolumeMultiple, LastPrice, vol_gt0_expr, "
     "is_today_expr, buy_long)\n\n按给定价格计算合约持仓明细的逐日与逐笔持仓盈亏, 并更新账户持仓盈亏"},
};

}  // namespace

extern const methods::Table detail_profit_methods{kDetailProfitRows};

}  // namespace fxlink::backtest
