// Per-lot costs of options: the premium of one lot at a price, and the margin
// the seller of one lot deposits. The price may be a number or a polars
// expression; given an expression, the results are expressions, so a frame
// computation applies them to a whole column of prices. The rules take their
// inputs only, so the backtest prices its options with the same ones.
#pragma once

#include <pybind11/pybind11.h>

namespace fxlink::trader::rates {

// True when `value` is a polars expression (polars.Expr).
bool is_expression(PyObject* value);

// The premium of one lot: price × contract size, the price the left operand
// (an integer when both are integers; an expression for an expression).
pybind11::object option_premium(PyObject* price, PyObject* volume_multiple);

// The seller's margin of one lot: the larger of premium + FixedMargin and
// MiniMargin, the sum on equality; for an expression premium the row-wise
// larger of the two (polars max_horizontal over the sum and lit(MiniMargin)).
pybind11::object option_seller_margin(PyObject* premium, PyObject* fixed_margin, PyObject* mini_margin);

// get_option_magin of the session: the seller's margin of one lot of the
// option at `input_price`, with the option costs of get_option_marginrate
// (which receives the price, underlying price, hedge flag and block as given).
pybind11::object option_margin(PyObject* self, PyObject* instrument_id, PyObject* input_price,
                               PyObject* underlying_price, PyObject* hedge_flag, bool block);

// Installs get_option_royalty and get_option_magin on TraderApi.
void install_option_costs(pybind11::handle cls);

}  // namespace fxlink::trader::rates
