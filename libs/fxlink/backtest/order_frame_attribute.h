// _OrderData on TraderBackTestApi: the order book's frame view that the
// snapshot writer keeps (trader/responses/book_frames.h), built from the book
// when read after the writer marked it stale; an assignment stores the frame
// given.
#pragma once

#include <pybind11/pybind11.h>

namespace fxlink::backtest {

// Adds the descriptor of _OrderData to the class.
void install_order_frame_attribute(pybind11::handle cls);

}  // namespace fxlink::backtest
