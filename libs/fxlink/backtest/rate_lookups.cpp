#include "backtest/rate_lookups.h"

#include "backtest/mapping_access.h"
#include "backtest/method_calls.h"
#include "foundation/class_registry.h"
#include "records/keys/codes.h"
#include "records/keys/rates.h"
#include "records/rate_records.h"

namespace py = pybind11;

namespace fxlink::backtest {
namespace {

PyObject* instrument_or_empty(PyObject* const* bound) { return arg_or(bound, 0, keys::empty); }

constexpr const char* kRateNames[] = {"InstrumentID", "block"};

PyObject* get_symbol_marginrate(PyObject* self, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
    static const Parameters params{"get_symbol_marginrate", kRateNames, 2, 0, false};
    return bound_method<2>(self, params, args, nargsf, kwnames, [](BacktestSession& st, PyObject** a) {
        return symbol_margin_rates(st, instrument_or_empty(a)).release().ptr();
    });
}

PyObject* get_symbol_commission(PyObject* self, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
    static const Parameters params{"get_symbol_commission", kRateNames, 2, 0, false};
    return bound_method<2>(self, params, args, nargsf, kwnames, [](BacktestSession& st, PyObject** a) {
        return symbol_commission_rates(st, instrument_or_empty(a)).release().ptr();
    });
}

PyMethodDef kRateLookupsMethods[] = {
    {"get_symbol_marginrate", fast(get_symbol_marginrate), kFastFlags,
     "TraderBackTestApi.get_symbol_marginrate(self, InstrumentID: str = '', block: bool = True) -> dict\n\n"
     "回测保证金率: 多空按金额保证金率均为合约表的OpenRatioByMoney, 按手数为0"},
    {"get_symbol_commission", fast(get_symbol_commission), kFastFlags,
     "TraderBackTestApi.get_symbol_commission(self, InstrumentID: str = '', block: bool = True) -> dict\n\n"
     "回测手续费率: 按金额为0, 开仓、平仓、平今按手数均为合约表的OpenRatioByVolume"},
};

}  // namespace

py::object table_entry(BacktestSession& st, PyObject* id) { return item(st.ProductPropertyDict, id); }

py::dict symbol_margin_rates(BacktestSession& st, PyObject* id) {
    py::object ratio = item(table_entry(st, id), keys::OpenRatioByMoney);
    py::int_ zero(0);
    return records::margin_rates({ratio, ratio, zero, zero, ratio, ratio});
}

py::dict symbol_commission_rates(BacktestSession& st, PyObject* id) {
    py::object per_lot = item(table_entry(st, id), keys::OpenRatioByVolume);
    py::int_ zero(0);
    return records::commission_rates({zero, per_lot, zero, per_lot, zero, per_lot});
}

void install_rate_lookups(py::handle cls) {
    for (PyMethodDef& def : kRateLookupsMethods) classes::add_native_method(cls, &def);
}

}  // namespace fxlink::backtest
