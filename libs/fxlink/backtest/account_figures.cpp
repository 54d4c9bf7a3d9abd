#include "backtest/account_figures.h"

#include "backtest/mapping_access.h"
#include "records/keys.h"
#include "records/python_numbers.h"

namespace py = pybind11;

namespace fxlink::backtest {
namespace {

namespace num = records::numbers;

// The side's `profit_key` when its volume is non-zero, else the integer 0.
py::object held_value(py::handle record, PyObject* volume_key, PyObject* profit_key) {
    if (!num::truth(item(record, volume_key).ptr())) return py::int_(0);
    return item(record, profit_key);
}

}  // namespace

void sum_position_profits(BacktestSession& st) {
    py::object position = py::int_(0), floating = py::int_(0);
    PyObject* values = PyDict_Values(st.Position.ptr());
    if (values == nullptr) throw py::error_already_set();
    py::list records = py::reinterpret_steal<py::list>(values);
    for (py::handle record : records) {
        position = num::add(position, num::add(held_value(record, keys::pos_long, keys::position_profit_long),
                                               held_value(record, keys::pos_short, keys::position_profit_short)));
        floating = num::add(floating, num::add(held_value(record, keys::pos_long, keys::float_profit_long),
                                               held_value(record, keys::pos_short, keys::float_profit_short)));
    }
    py::handle account = fields_of(st.AccountDict);
    set_item(account, keys::PositionProfit, position);
    set_item(account, keys::float_profit, floating);
}

void settle_balance(BacktestSession& st) {
    py::handle account = fields_of(st.AccountDict);
    py::object profit = item(account, keys::PositionProfit);
    py::object balance = item(account, keys::PreBalance);
    balance = num::add(balance, profit);
    balance = num::add(balance, item(account, keys::CloseProfit));
    balance = num::add(balance, item(account, keys::CashIn));
    balance = num::sub(balance, item(account, keys::Commission));

    py::object margin = item(account, keys::CurrMargin);
    py::object available =
        num::sub(balance, num::less(profit.ptr(), py::int_(0).ptr()) ? py::object(py::int_(0)) : profit);
    available = num::sub(available, margin);
    for (PyObject* key : {keys::FrozenMargin, keys::FrozenCommission, keys::FrozenCash, keys::DeliveryMargin})
        available = num::sub(available, item(account, key));

    py::object risk = num::truth(balance.ptr()) ? num::div(margin, balance) : py::object(py::float_(0.0));
    set_item(account, keys::Balance, balance);
    set_item(account, keys::Available, available);
    set_item(account, keys::risk_ratio, risk);
}

}  // namespace fxlink::backtest
