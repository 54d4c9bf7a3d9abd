/*
 * Exposes three frame helpers as methods of the backtest API. Each wrapper turns the borrowed
 * argument array into owned objects, calls the trading session's function of the same name and
 * releases the result to Python as a new reference.
 */
#include "backtest/frame_helpers.h"

#include "backtest/method_calls.h"
#include "trader/responses/frame_helpers.h"

namespace py = pybind11;

namespace fxlink::backtest {
namespace {

namespace responses = trader::responses;

// Adds a reference for the callee's use; the caller's own stays untouched.
py::object borrowed(PyObject* value) { return py::reinterpret_borrow<py::object>(value); }

PyObject* sort_by_datetime(PyObject*, Args a) {
    return responses::sort_by_datetime(borrowed(a[0]), borrowed(a[1]), borrowed(a[2])).release().ptr();
}

PyObject* sort_by_date(PyObject*, Args a) {
    return responses::sort_by_date(borrowed(a[0]), borrowed(a[1]), responses::RowlessFrame::Converted).release().ptr();
}

PyObject* align_and_vstack(PyObject*, Args a) {
    return responses::align_and_vstack(borrowed(a[0]), borrowed(a[1])).release().ptr();
}

using methods::arg;
using methods::method;
using methods::opt;

// The wrappers read arguments by position, so each row's order must match the indexes: for
// sort_by_datetime, df is a[0], date_col a[1] and time_col a[2].
constexpr methods::Row kFrameHelperRows[] = {
    {"sort_by_datetime",
     method<sort_by_datetime>,
     {arg("df"), opt("date_col", "TradeDate"), opt("time_col", "TradeTime")},
     "TraderBackTestApi.sort_by_datetime(self, df, date_col='TradeDate', time_col='TradeTime')"},
    {"sort_by_date",
     method<sort_by_date>,
     {arg("df"), opt("date_col", "ExpireDate")},
     "TraderBackTestApi.sort_by_date(self, df, date_col='ExpireDate')"},
    {"align_and_vstack",
     method<align_and_vstack>,
     {arg("df1"), arg("df2")},
     "TraderBackTestApi.align_and_vstack(self, df1, df2)\n\n"
     "对齐两个DataFrame的列结构（以列数多的为准），缺失列填充默认值（数值列0，字符串列空），然后合并"},
};

}  // namespace

extern const methods::Table frame_helper_methods{kFrameHelperRows};

}  // namespace fxlink::backtest
