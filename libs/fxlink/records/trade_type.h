// A trade's TradeType as the books keep it: some fronts send the NUL
// character for an ordinary trade, which the books record as "0".
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace fxlink::records {

// Sets TradeType of the dict `trade` to "0" when it is the NUL character;
// leaves any other value, a missing one and a `trade` that is no dict alone.
// Raises pybind11::error_already_set.
void mend_trade_type(PyObject* trade);

}  // namespace fxlink::records
