#include "backtest/account_figures.h"

#include "backtest/mapping_access.h"
#include "records/keys/account.h"
#include "records/keys/positions.h"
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

// A record's value of `key` when the record is a plain dict holding it, else
// nullptr (borrowed; no error left set).
PyObject* plain_value(PyObject* record, PyObject* key) {
    if (!PyDict_CheckExact(record)) return nullptr;
    PyObject* value = PyDict_GetItemWithError(record, key);
    if (value == nullptr) PyErr_Clear();
    return value;
}

// The two sums in doubles, when every record is a plain dict, every volume
// an exact int and every held side's profits exact floats: the additions
// below are Python's, of the same values in the same order (an unheld side
// adds the integer 0, taken as 0.0 by a float; a sum of only such zeros
// stays the integer 0: `any_held` false). False when anything else turns up,
// for the object sums to decide.
bool sum_as_doubles(PyObject* records, double& position, double& floating, bool& any_held) {
    position = floating = 0.0;
    any_held = false;
    const Py_ssize_t n = PyList_GET_SIZE(records);
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject* record = PyList_GET_ITEM(records, i);
        double p[2] = {0.0, 0.0}, f[2] = {0.0, 0.0};
        bool held[2] = {false, false};
        for (int side = 0; side < 2; ++side) {
            const bool long_side = side == 0;
            PyObject* volume = plain_value(record, long_side ? keys::pos_long : keys::pos_short);
            if (volume == nullptr || !PyLong_CheckExact(volume)) return false;
            if (Py_SIZE(volume) == 0) continue;
            PyObject* pp = plain_value(record, long_side ? keys::position_profit_long : keys::position_profit_short);
            PyObject* fp = plain_value(record, long_side ? keys::float_profit_long : keys::float_profit_short);
            if (pp == nullptr || fp == nullptr || !PyFloat_CheckExact(pp) || !PyFloat_CheckExact(fp)) return false;
            p[side] = PyFloat_AS_DOUBLE(pp);
            f[side] = PyFloat_AS_DOUBLE(fp);
            held[side] = true;
        }
        const bool pair_held = held[0] || held[1];
        // long + short, an unheld side being 0.0 once the other is a float
        const double pair_p = p[0] + p[1], pair_f = f[0] + f[1];
        if (any_held) {
            position = position + pair_p;
            floating = floating + pair_f;
        } else if (pair_held) {
            position = 0.0 + pair_p;
            floating = 0.0 + pair_f;
            any_held = true;
        }
    }
    return true;
}

}  // namespace

void sum_position_profits(BacktestSession& st) {
    PyObject* values = PyDict_Values(st.Position.ptr());
    if (values == nullptr) throw py::error_already_set();
    py::list records = py::reinterpret_steal<py::list>(values);
    double position_sum, floating_sum;
    bool any_held;
    if (sum_as_doubles(records.ptr(), position_sum, floating_sum, any_held)) {
        py::handle account = fields_of(st.AccountDict);
        set_item(account, keys::PositionProfit, any_held ? py::object(py::float_(position_sum)) : py::int_(0));
        set_item(account, keys::float_profit, any_held ? py::object(py::float_(floating_sum)) : py::int_(0));
        return;
    }
    py::object position = py::int_(0), floating = py::int_(0);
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
