#include "backtest/frame_helpers.h"

#include "backtest/method_calls.h"
#include "foundation/call_arguments.h"
#include "foundation/class_registry.h"
#include "foundation/error_boundary.h"
#include "trader/responses/frame_helpers.h"

namespace py = pybind11;

namespace fxlink::backtest {
namespace {

namespace responses = trader::responses;

// Binds the call and runs body(argument i or its default) inside the error
// boundary; the helpers read no session state.
template <std::size_t N, class Body>
PyObject* frame_call(const arguments::Parameters& params, PyObject* const* args, size_t nargsf, PyObject* kwnames,
                     const char* const (&defaults)[N], Body&& body) {
    PyObject* given[N] = {};
    if (!arguments::bind(params, args, nargsf, kwnames, given)) return nullptr;
    return boundary::call([&]() -> PyObject* {
        auto arg = [&](std::size_t i) {
            return given[i] != nullptr ? py::reinterpret_borrow<py::object>(given[i]) : py::str(defaults[i]);
        };
        return body(arg).release().ptr();
    });
}

PyObject* sort_by_datetime(PyObject*, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
    static const char* const names[] = {"df", "date_col", "time_col"};
    static const char* const defaults[] = {"", "TradeDate", "TradeTime"};
    static const arguments::Parameters params{"sort_by_datetime", names, 3, 1, false};
    return frame_call(params, args, nargsf, kwnames, defaults,
                      [](auto arg) { return responses::sort_by_datetime(arg(0), arg(1), arg(2)); });
}

PyObject* sort_by_date(PyObject*, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
    static const char* const names[] = {"df", "date_col"};
    static const char* const defaults[] = {"", "ExpireDate"};
    static const arguments::Parameters params{"sort_by_date", names, 2, 1, false};
    return frame_call(params, args, nargsf, kwnames, defaults, [](auto arg) {
        return responses::sort_by_date(arg(0), arg(1), responses::RowlessFrame::Converted);
    });
}

PyObject* align_and_vstack(PyObject*, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
    static const char* const names[] = {"df1", "df2"};
    static const char* const defaults[] = {"", ""};
    static const arguments::Parameters params{"align_and_vstack", names, 2, 2, false};
    return frame_call(params, args, nargsf, kwnames, defaults,
                      [](auto arg) { return responses::align_and_vstack(arg(0), arg(1)); });
}

PyMethodDef kFrameHelpersMethods[] = {
    {"sort_by_datetime", fast(sort_by_datetime), kFastFlags,
     "TraderBackTestApi.sort_by_datetime(self, df, date_col='TradeDate', time_col='TradeTime')"},
    {"sort_by_date", fast(sort_by_date), kFastFlags, "TraderBackTestApi.sort_by_date(self, df, date_col='ExpireDate')"},
    {"align_and_vstack", fast(align_and_vstack), kFastFlags,
     "TraderBackTestApi.align_and_vstack(self, df1, df2)\n\n"
     "对齐两个DataFrame的列结构（以列数多的为准），缺失列填充默认值（数值列0，字符串列空），然后合并"},
};

}  // namespace

void install_frame_helpers(py::handle cls) {
    for (PyMethodDef& def : kFrameHelpersMethods) classes::add_native_method(cls, &def);
}

}  // namespace fxlink::backtest
