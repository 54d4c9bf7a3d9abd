/*
 * Reads any object as a flag by Python truth; a raising `__bool__` throws.
 */
#include "backtest/method_calls.h"

#include <pybind11/pybind11.h>

namespace fxlink::backtest {

bool flag_arg(PyObject* value) {
    const int truth = PyObject_IsTrue(value);
    if (truth < 0) throw pybind11::error_already_set();
    return truth == 1;
}

}  // namespace fxlink::backtest
