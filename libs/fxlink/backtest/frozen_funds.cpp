/*
 * Answers the backtest's questions about frozen funds and position margin. Frozen amounts are
 * constant zeros that read nothing from the session, while the position margin is summed from the
 * position records under data_lock. The table at the end binds the wrappers to their Python names.
 */
#include "backtest/frozen_funds.h"

#include "backtest/method_calls.h"
#include "foundation/held_lock.h"
#include "records/keys/account.h"
#include "records/rate_records.h"

namespace py = pybind11;

namespace fxlink::backtest {
namespace {

PyObject* frozen_position_of(BacktestSession& st, Args a) { return frozen_position(st, a[0]).release().ptr(); }

// Every order fills at once: nothing is frozen.
PyObject* frozen_margin_of(BacktestSession&, Args) { return PyFloat_FromDouble(0.0); }
// InstrumentID and block are accepted so that calls written for them work, but neither changes the
// result.
PyObject* frozen_commission_of(BacktestSession&, Args) { return PyFloat_FromDouble(0.0); }

PyObject* position_margin_of(BacktestSession& st, Args) { return position_margin(st).release().ptr(); }

using methods::arg;
using methods::method;
using methods::opt;

constexpr methods::Row kFrozenFundRows[] = {
    {"get_frozen_pos",
     method<frozen_position_of>,
     {arg("InstrumentID")},
     "TraderBackTestApi.get_frozen_pos(self, InstrumentID: str) -> dict\n\n回测委托即时成交, 冻结持仓均为0"},
    {"get_frozen_margin",
     method<frozen_margin_of>,
     {opt("InstrumentID", ""), opt("block", false)},
     "TraderBackTestApi.get_frozen_margin(self, InstrumentID: str = '', block: bool = False) -> float\n\n"
     "回测冻结保证金为0.0"},
    {"get_frozen_commission",
     method<frozen_commission_of>,
     {opt("InstrumentID", ""), opt("block", false)},
     "TraderBackTestApi.get_frozen_commission(self, InstrumentID: str = '', block: bool = False) -> float\n\n"
     "回测冻结手续费为0.0"},
    {"get_pos_margin",
     method<position_margin_of>,
     {},
     "TraderBackTestApi.get_pos_margin(self)\n\n持仓保证金: 全部持仓记录margin之和"},
};

}  // namespace

// Neither the session nor the instrument is looked at: an unknown instrument gets the same zeros.
py::dict frozen_position(BacktestSession&, PyObject*) { return records::zero_group(records::frozen_position_keys()); }

py::object position_margin(BacktestSession& st) {
    locks::HeldLock lock(st.data_lock);
    // Starts as an int, so without positions the result is the int 0, not 0.0.
    py::object total = py::int_(0);
    // The records as they stand, so a record added meanwhile cannot disturb the walk.
    PyObject* values = PyDict_Values(st.Position.ptr());
    if (values == nullptr) throw py::error_already_set();
    py::list records = py::reinterpret_steal<py::list>(values);
    for (py::handle record : records) {
        // A record without a margin raises its lookup error and ends the sum; no partial total is
        // returned.
        py::object margin = py::reinterpret_steal<py::object>(PyObject_GetItem(record.ptr(), keys::margin));
        if (!margin) throw py::error_already_set();
        // Python addition, so the total follows the number type of the margins.
        PyObject* sum = PyNumber_Add(total.ptr(), margin.ptr());
        if (sum == nullptr) throw py::error_already_set();
        total = py::reinterpret_steal<py::object>(sum);
    }
    return total;
}

extern const methods::Table frozen_fund_methods{kFrozenFundRows};

}  // namespace fxlink::backtest
