// The frame views of the books that the snapshot writer keeps (_OrderData,
// _TradeData, _PositionDetailData, _PositionCombineDetailData). The writer
// no longer builds them with every file it writes: it marks the view stale,
// and the view is built from the book as it then stands, in the writer's
// form, when it is next read (by a data-frame lookup or as an attribute).
// Stored views (the response processor's, or a client's assignment) are
// read as they are until the writer marks them stale again.
#pragma once

#include <pybind11/pybind11.h>

#include <atomic>

#include "trader/session/session_state.h"

namespace fxlink::snapshots {

enum class FrameBook { Orders, Trades, PositionDetails, Combinations };

// `frame`, rebuilt first under `data_lock` from `book` when `stale` is set
// and the book has records; a build that fails keeps the old frame (the
// snapshot writer has logged the same failure for the file). With the GIL.
// Raises pybind11::error_already_set when data_lock cannot be taken.
pybind11::object current_frame(PyObject* data_lock, PyObject* book, pybind11::object& frame, std::atomic<bool>& stale,
                               FrameBook kind, bool all_keys);

}  // namespace fxlink::snapshots

namespace fxlink::trader {

// The current views of a live session's books.
pybind11::object order_data(TraderSession& st);
pybind11::object trade_data(TraderSession& st);
pybind11::object position_detail_data(TraderSession& st);

// Descriptors for the four views on TraderApi (reading builds a stale view;
// an assignment stores the frame given), replacing the plain members' ones.
void install_book_frame_attributes(pybind11::handle cls);

}  // namespace fxlink::trader
