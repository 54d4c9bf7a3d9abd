#include "backtest/detail_profits.h"

#include "backtest/method_calls.h"
#include "foundation/class_registry.h"
#include "trader/positions/detail_profit_frame.h"

namespace py = pybind11;

namespace fxlink::backtest {
namespace {

PyObject* calculate_positiondetail(PyObject* self, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
    static const char* const names[] = {"quote",        "VolumeMultiple", "LastPrice",
                                        "vol_gt0_expr", "is_today_expr",  "buy_long"};
    static const Parameters params{"_calculate_positiondetail", names, 6, 6, false};
    return bound_method<6>(self, params, args, nargsf, kwnames, [](BacktestSession& st, PyObject** a) {
        auto arg = [&](int i) { return py::reinterpret_borrow<py::object>(a[i]); };
        trader::positions::mark_detail_profits(
            st.data_lock, st.PositionDetailData, st.AccountDict,
            trader::positions::DetailMarking{arg(0), arg(1), arg(2), arg(3), arg(4), arg(5)});
        return py::none().release().ptr();
    });
}

PyMethodDef kCalculate = {
    "_calculate_positiondetail", fast(calculate_positiondetail), kFastFlags,
    "TraderBackTestApi._calculate_positiondetail(self, quote, VolumeMultiple, LastPrice, vol_gt0_expr, "
    "is_today_expr, buy_long)\n\n按给定价格计算合约持仓明细的逐日与逐笔持仓盈亏, 并更新账户持仓盈亏"};

}  // namespace

void install_detail_profits(py::handle cls) { classes::add_native_method(cls, &kCalculate); }

}  // namespace fxlink::backtest
