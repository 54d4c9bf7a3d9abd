// The account figures derived from the AccountRecord's own fields, the rule
// the quote marking and the recomputation after fills share:
//   Balance = static_balance + PositionProfit + CloseProfit + CashIn - Commission
//   Available = Balance - max(PositionProfit, 0) - CurrMargin - FrozenMargin
//               - FrozenCommission - FrozenCash - DeliveryMargin
//   market_balance = Balance + option_value
//   risk_ratio = CurrMargin / Balance, market_risk_ratio = CurrMargin / market_balance
//               (0.0 for a divisor of 0)
// each added or subtracted left to right, in Python's arithmetic; and how an
// option detail is valued in the account's option value.
#pragma once

#include <pybind11/pybind11.h>

#include "trader/session/session_state.h"

namespace fxlink::trader::positions {

// Writes the five figures into `account` (a dict). Call with data_lock held;
// raises pybind11::error_already_set (KeyError for a missing field).
void derive_account_figures(PyObject* account);

// The sign an option detail's value counts with, of its Direction value:
// +1 (borrowed int) for a buy ("0" or the integer 0), -1 otherwise.
PyObject* sign_of_direction(PyObject* direction);

// The price an option detail is valued at is its instrument's LastPrice
// when the instrument's latest quote has it within its limit prices, else
// the detail's SettlementPrice (also without a quote). This is that
// LastPrice, or a null object when the caller falls back to the settlement.
// Call with data_lock held.
pybind11::object quoted_option_price(TraderSession& st, PyObject* instrument_id);

}  // namespace fxlink::trader::positions
