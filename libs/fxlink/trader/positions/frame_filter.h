// filter_with_auto_cast of TraderApi: a polars row predicate comparing one
// column of a frame with a value cast to that column's data type, so that a
// trading day given as text selects an integer column as well. A frame
// without rows, or a value the cast refuses (found while the predicate is
// built, with a printed warning), gives the always-false predicate. The
// backtest's filter is this one.
#pragma once

#include <pybind11/pybind11.h>

#include "foundation/method_table.h"

namespace fxlink::trader::positions {

// filter_with_auto_cast(df, col_name, value, operator="=="). KeyError for a
// column the frame lacks, ValueError "不支持的运算符：{operator}" for an
// operator other than ==, !=, >, <, >=, <=.
pybind11::object auto_cast_filter(const pybind11::object& frame, const pybind11::object& column,
                                  const pybind11::object& value, const pybind11::object& op);

// filter_with_auto_cast, on both trading sessions.
extern const methods::Table frame_filter_methods;

}  // namespace fxlink::trader::positions
