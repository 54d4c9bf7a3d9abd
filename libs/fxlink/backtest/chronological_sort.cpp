#include "backtest/chronological_sort.h"

#include "backtest/method_calls.h"
#include "foundation/class_registry.h"

namespace py = pybind11;

namespace fxlink::backtest {
namespace {

namespace rates = trader::rates;

PyObject* sort_by_datetime_and_tradeid(PyObject* self, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
    static const char* const names[] = {"data_list", "trade_or_pos"};
    static const Parameters params{"sort_by_datetime_and_tradeid", names, 2, 2, false};
    return bound_method<2>(self, params, args, nargsf, kwnames, [](BacktestSession&, PyObject** a) {
        return rates::ordered_records(a[0], rates::ordering_mode(a[1]), kOrderingRules, {}).release().ptr();
    });
}

PyMethodDef kSort = {"sort_by_datetime_and_tradeid", fast(sort_by_datetime_and_tradeid), kFastFlags,
                     "TraderBackTestApi.sort_by_datetime_and_tradeid(self, data_list, trade_or_pos)\n\n"
                     "按TradeDate+TradeTime合并的日期时间升序排序，相同日期时间按TradeID升序排序\n"
                     "TradeDate: \"20251024\" (%Y%m%d), TradeTime: \"22:31:49\" (%H:%M:%S)"};

}  // namespace

void install_chronological_sort(py::handle cls) { classes::add_native_method(cls, &kSort); }

}  // namespace fxlink::backtest
