/*
 * Rewrites a NUL TradeType in a trade dict in place, leaving other trades as they are.
 */
#include "records/trade_type.h"

#include <pybind11/pybind11.h>

#include "foundation/values.h"
#include "records/keys/codes.h"
#include "records/keys/orders.h"

namespace py = pybind11;

namespace fxlink::records {
namespace {

PyObject* nul_character() {
    // The explicit length of 1 is needed because a C string would end at the NUL.
    static PyObject* nul = PyUnicode_FromStringAndSize("\0", 1);
    return nul;
}

}  // namespace

void mend_trade_type(PyObject* trade) {
    if (!PyDict_Check(trade)) return;
    PyObject* type = PyDict_GetItemWithError(trade, keys::TradeType);
    // Null means either a missing key or a failed lookup; only the latter sets an error.
    if (type == nullptr) {
        if (PyErr_Occurred()) throw py::error_already_set();
        return;
    }
    if (values::equals(type, nul_character()) && PyDict_SetItem(trade, keys::TradeType, keys::zero_code) < 0)
        throw py::error_already_set();
}

}  // namespace fxlink::records
