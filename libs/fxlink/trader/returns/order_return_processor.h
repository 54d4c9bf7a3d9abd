// The order-return processor (_checkOnRtnOrder): the worker that applies
// everything CTP reports about the session's orders, taken from
// _OnRtnOrderqueue one record at a time in arrival order.
#pragma once

#include <pybind11/pybind11.h>

namespace fxlink::trader::returns {

// Installs _checkOnRtnOrder on TraderApi.
void install_order_return_processor(pybind11::handle cls);

}  // namespace fxlink::trader::returns
