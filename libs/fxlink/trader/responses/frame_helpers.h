// Sorting and stacking of polars frames: trade rows by trade date and time,
// rows by a calendar date held as text, and two frames of different column
// sets stacked under the wider one's columns. They touch no session state and
// never change the frames they are given; polars' errors reach the caller
// (pybind11::error_already_set).
#pragma once

#include <pybind11/pybind11.h>

#include "foundation/method_table.h"

namespace fxlink::trader::responses {

// Rows ascending by `date_col` and `time_col` joined with one blank and read
// strictly as "%Y%m%d %H:%M:%S" (null first); same columns in the same order.
// The key is a sort expression, so no column of the frame is replaced.
pybind11::object sort_by_datetime(const pybind11::object& df, const pybind11::object& date_col,
                                  const pybind11::object& time_col);

// What sort_by_date does with a frame without rows: the trading session
// hands it back as it is; the backtest converts its date column (a frame
// without the column then fails).
enum class RowlessFrame { AsIs, Converted };

// The frame itself when `date_col` holds the empty text (or it has no rows,
// with RowlessFrame::AsIs); otherwise `date_col` read strictly as "%Y%m%d"
// dates in its place, rows ascending by it (null first).
pybind11::object sort_by_date(const pybind11::object& df, const pybind11::object& date_col,
                              RowlessFrame rowless = RowlessFrame::AsIs);

// The rows of the wider frame (df1 when both are as wide), then those of the
// other one, under the wider frame's columns; columns the narrower frame lacks
// are filled by type (0, 0.0, "", false, else null).
pybind11::object align_and_vstack(const pybind11::object& df1, const pybind11::object& df2);

// The three helpers as methods of the class.
extern const methods::Table frame_helper_methods;

}  // namespace fxlink::trader::responses
