#include "trader/rates/unpriced_orders.h"

#include "foundation/shown_values.h"
#include "foundation/time_stamps.h"
#include "foundation/values.h"
#include "records/keys/common.h"
#include "records/keys/orders.h"
#include "trader/session/session_log.h"

namespace py = pybind11;

namespace fxlink::trader::rates {
namespace {

std::string field_text(PyObject* order, PyObject* key) {
    PyObject* value = PyDict_Check(order) ? PyDict_GetItemWithError(order, key) : nullptr;
    if (value == nullptr) {
        if (PyErr_Occurred()) PyErr_Clear();
        return "None";
    }
    return dailylog::shown(value);
}

}  // namespace

void log_unpriced(TraderSession& st, const char* what, PyObject* order, const std::string& reason) {
    session_log(st,
                stamps::long_form() + " -" + what + "略过委托单" + field_text(order, keys::FrontID) + "_" +
                    field_text(order, keys::SessionID) + "_" + field_text(order, keys::OrderRef) +
                    ",合约:" + field_text(order, keys::InstrumentID) + ",原因:" + reason + "\n",
                false);
}

double limit_price_of(PyObject* order) {
    PyObject* price = PyObject_GetItem(order, keys::LimitPrice);
    if (price == nullptr) throw py::error_already_set();
    py::object held = py::reinterpret_steal<py::object>(price);
    if (price == Py_None) return 0.0;
    const double value = PyFloat_AsDouble(price);
    if (value == -1.0 && PyErr_Occurred()) throw py::error_already_set();
    return value;
}

}  // namespace fxlink::trader::rates
