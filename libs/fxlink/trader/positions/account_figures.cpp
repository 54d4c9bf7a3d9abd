/*
 * Works out account totals and risk ratios from the amounts already in an account dict, and
 * supplies two small readings for position code: the sign of a direction and a usable option
 * price. The account figures are written back into the same dict, in an order where later ones
 * build on earlier ones.
 */
#include "trader/positions/account_figures.h"

#include <pybind11/pybind11.h>

#include "foundation/values.h"
#include "records/keys/account.h"
#include "records/keys/codes.h"
#include "records/keys/instruments.h"
#include "records/keys/market_data.h"
#include "records/keys/orders.h"
#include "records/python_numbers.h"
#include "trader/positions/book_reads.h"
#include "trader/session/request_fields.h"

namespace py = pybind11;

namespace fxlink::trader::positions {
namespace {

namespace num = records::numbers;

}  // namespace

void derive_account_figures(PyObject* account) {
    static PyObject* zero = PyLong_FromLong(0);
    py::object profit_now = required(account, keys::PositionProfit);
    // Static balance 1000, position profit 50, close profit 20, cash in 100 and commission 5 give
    // 1165.
    py::object balance = num::sub(num::add(num::add(num::add(required(account, keys::static_balance), profit_now),
                                                    required(account, keys::CloseProfit)),
                                           required(account, keys::CashIn)),
                                  required(account, keys::Commission));
    values::dict_set(account, keys::Balance, balance);
    balance = required(account, keys::Balance);
    py::object zero_float = py::reinterpret_borrow<py::object>(num::zero_float());
    profit_now = required(account, keys::PositionProfit);
    // Open profit is taken back out of the available money, but a loss stays in: profit 50 turns
    // balance 1165 into 1115, while a loss of 50 is already in the balance and is not subtracted
    // again.
    py::object counted_profit = num::less(profit_now.ptr(), zero_float.ptr()) ? zero_float : profit_now;
    py::object available = num::sub(balance, counted_profit);
    for (PyObject* k :
         {keys::CurrMargin, keys::FrozenMargin, keys::FrozenCommission, keys::FrozenCash, keys::DeliveryMargin})
        available = num::sub(available, required(account, k));
    values::dict_set(account, keys::Available, available);
    values::dict_set(account, keys::market_balance, num::add(balance, required(account, keys::option_value)));
    py::object market_balance = required(account, keys::market_balance);
    py::object margin = required(account, keys::CurrMargin);
    // A zero balance gives 0.0 instead of a division error. Margin 233 on balance 1165 gives 0.2.
    values::dict_set(account, keys::risk_ratio,
                     num::not_equal(balance.ptr(), zero) ? num::div(margin, balance) : zero_float);
    values::dict_set(account, keys::market_risk_ratio,
                     num::not_equal(market_balance.ptr(), zero) ? num::div(margin, market_balance) : zero_float);
}

// The result is a borrowed reference to a shared static, so the caller must not release it.
// Whatever does not match the zero code or integer 0 gives -1.
PyObject* sign_of_direction(PyObject* d) {
    static PyObject* plus = PyLong_FromLong(1);
    static PyObject* minus = PyLong_FromLong(-1);
    bool buy = false;
    if (PyUnicode_Check(d))
        buy = PyUnicode_Compare(d, keys::zero_code) == 0;
    else if (PyLong_Check(d) && !PyBool_Check(d))
        buy = PyLong_AsLong(d) == 0 && !PyErr_Occurred();
    else
        buy = values::equals(d, keys::zero_code);
    // An integer too large for a long leaves an OverflowError pending; it counts as not buy, and
    // the error must not leak into later calls.
    PyErr_Clear();
    return buy ? plus : minus;
}

// Returns a null object, not None, when there is no quote or the last price falls outside the
// limits, so test the result before using it.
py::object quoted_option_price(TraderSession& st, PyObject* instrument_id) {
    py::object quote = entry_of(st.Quote.ptr(), instrument_id);
    if (quote) {
        py::object last = required(quote.ptr(), keys::LastPrice);
        if (num::within(required(quote.ptr(), keys::LowerLimitPrice).ptr(), last.ptr(),
                        required(quote.ptr(), keys::UpperLimitPrice).ptr()))
            return last;
    }
    return py::object();
}

}  // namespace fxlink::trader::positions
