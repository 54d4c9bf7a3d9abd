// Option chains and option selection, one rule for both sessions:
// get_symbol_option splits the listed options of an underlying into expiry
// groups; get_option picks the option a number of strike steps from the
// at-the-money strike in one such group. Neither changes anything; polars'
// errors reach the caller (pybind11::error_already_set).
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>
#include <pybind11/pybind11.h>

#include "foundation/method_table.h"

namespace fxlink::trader::combinations {

// The listed options of `underlying` in the instrument frame ("CALL": calls,
// "PUT": puts, any other type both), one frame per ExpireDate in ascending
// order, each ascending by StrikePrice with the row number column row_index
// (UInt32) first. [] when none is listed or the frame lacks a column the
// query names. The caller holds the session's data_lock.
pybind11::list option_chains(const pybind11::object& frame, PyObject* underlying, PyObject* options_type);

// The OptionPick {option, strike_price, expire_rest_days, ExpireDate,
// spread} of one expiry group at `underlying_price`, `price_level` strikes
// into the money (negative: out of it). The group is taken in ascending
// strike order; the dates come from its highest-strike row. No option is
// picked (option, strike_price and spread None) above the highest strike, past
// either end of the group, or in a group holding anything but calls or
// anything but puts; an empty group answers all five None. At or below the
// lowest strike the spread is the step from it to the next strike (None in a
// group of one).
pybind11::dict pick_option(PyObject* underlying_price, PyObject* price_level, const pybind11::object& group);

// The data_lock and the instrument frame (ProductPropertyData) of a session,
// borrowed from its state.
struct ChainBooks {
    pybind11::object& data_lock;
    pybind11::object& frame;
};

// A session's lookup of its ChainBooks; raises pybind11::error_already_set
// when `self` has no session state.
using ChainBooksOf = ChainBooks (*)(PyObject* self);

// get_symbol_option(UnderlyingInstrID, OptionsType) of any session, its
// arguments bound: option_chains over the frame of `books` while its
// data_lock is held. A new reference.
PyObject* symbol_options(const ChainBooks& books, methods::Args a);

// The documentation of get_symbol_option.
extern const char kSymbolOptionDoc[];

// get_option, the same on both sessions.
extern const methods::Table option_pick_methods;

// get_symbol_option of TraderApi.
extern const methods::Table option_chain_methods;

}  // namespace fxlink::trader::combinations
