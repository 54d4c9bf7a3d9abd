// The command tables of the two command channels: which session method a
// command names and which keys of the message become its arguments.
#pragma once

#include <pybind11/pybind11.h>

#include "trader/session/session_state.h"

namespace fxlink::trader {

struct CommandRow;

// A command ready to run: the session method's name, its positional
// arguments, and whether block=True is passed.
struct CommandCall {
    pybind11::object method;
    pybind11::tuple args;
    bool block = false;
};

// The row of the Reqqueue table (or, with `orders`, of the Orderqueue table)
// that `name` names, compared in the table's order; nullptr when `name` is no
// command. Never sets an error.
const CommandRow* find_command(PyObject* name, bool orders);

// Reads the row's arguments from `message` by key lookup. Raises
// pybind11::error_already_set for a missing key, or for a spread leg without
// a live quote.
CommandCall gather_call(TraderSession& st, const CommandRow& row, PyObject* message);

// Interns the tables' texts (at class build, GIL held).
void install_command_table(pybind11::handle cls);

}  // namespace fxlink::trader
