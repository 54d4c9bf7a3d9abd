#include "backtest/frozen_funds.h"

#include "backtest/method_calls.h"
#include "foundation/class_registry.h"
#include "foundation/held_lock.h"
#include "records/keys/account.h"
#include "records/rate_records.h"

namespace py = pybind11;

namespace fxlink::backtest {
namespace {

constexpr const char* kPosNames[] = {"InstrumentID"};
constexpr const char* kFrozenNames[] = {"InstrumentID", "block"};
constexpr const char* kNoNames[] = {nullptr};

PyObject* get_frozen_pos(PyObject* self, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
    static const Parameters params{"get_frozen_pos", kPosNames, 1, 1, false};
    return bound_method<1>(self, params, args, nargsf, kwnames,
                           [](BacktestSession& st, PyObject** a) { return frozen_position(st, a[0]).release().ptr(); });
}

PyObject* zero_money(PyObject* self, const char* name, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
    const Parameters params{name, kFrozenNames, 2, 0, false};
    return bound_method<2>(self, params, args, nargsf, kwnames,
                           [](BacktestSession&, PyObject**) { return PyFloat_FromDouble(0.0); });
}

PyObject* get_frozen_margin(PyObject* self, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
    return zero_money(self, "get_frozen_margin", args, nargsf, kwnames);
}

PyObject* get_frozen_commission(PyObject* self, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
    return zero_money(self, "get_frozen_commission", args, nargsf, kwnames);
}

PyObject* get_pos_margin(PyObject* self, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
    static const Parameters params{"get_pos_margin", kNoNames, 0, 0, false};
    return bound_method<1>(self, params, args, nargsf, kwnames,
                           [](BacktestSession& st, PyObject**) { return position_margin(st).release().ptr(); });
}

PyMethodDef kFrozenFundsMethods[] = {
    {"get_frozen_pos", fast(get_frozen_pos), kFastFlags,
     "TraderBackTestApi.get_frozen_pos(self, InstrumentID: str) -> dict\n\n回测委托即时成交, 冻结持仓均为0"},
    {"get_frozen_margin", fast(get_frozen_margin), kFastFlags,
     "TraderBackTestApi.get_frozen_margin(self, InstrumentID: str = '', block: bool = False) -> float\n\n"
     "回测冻结保证金为0.0"},
    {"get_frozen_commission", fast(get_frozen_commission), kFastFlags,
     "TraderBackTestApi.get_frozen_commission(self, InstrumentID: str = '', block: bool = False) -> float\n\n"
     "回测冻结手续费为0.0"},
    {"get_pos_margin", fast(get_pos_margin), kFastFlags,
     "TraderBackTestApi.get_pos_margin(self)\n\n持仓保证金: 全部持仓记录margin之和"},
};

}  // namespace

py::dict frozen_position(BacktestSession&, PyObject*) { return records::zero_group(records::frozen_position_keys()); }

py::object position_margin(BacktestSession& st) {
    locks::HeldLock lock(st.data_lock);
    py::object total = py::int_(0);
    // The records as they stand, so a record added meanwhile cannot disturb the walk.
    PyObject* values = PyDict_Values(st.Position.ptr());
    if (values == nullptr) throw py::error_already_set();
    py::list records = py::reinterpret_steal<py::list>(values);
    for (py::handle record : records) {
        PyObject* margin = PyObject_GetItem(record.ptr(), keys::margin);
        if (margin == nullptr) throw py::error_already_set();
        PyObject* sum = PyNumber_Add(total.ptr(), margin);
        Py_DECREF(margin);
        if (sum == nullptr) throw py::error_already_set();
        total = py::reinterpret_steal<py::object>(sum);
    }
    return total;
}

void install_frozen_funds(py::handle cls) {
    for (PyMethodDef& def : kFrozenFundsMethods) classes::add_native_method(cls, &def);
}

}  // namespace fxlink::backtest
