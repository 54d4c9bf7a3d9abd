/*
 * Turns a PricedOrder into what the frozen-funds sums need from it: a limit price as a double, or
 * a log line when the order is left out.
 */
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

// A member that was never set is a null object, not Python's None; it is written as None here and
// never reaches dailylog::shown.
std::string field_text(const py::object& value) { return value ? dailylog::shown(value) : std::string("None"); }

}  // namespace

void log_unpriced(TraderSession& st, const char* what, const PricedOrder& order, const std::string& reason) {
    session_log(st,
                stamps::long_form() + " -" + what + "略过委托单" + field_text(order.front_id) + "_" +
                    field_text(order.session_id) + "_" + field_text(order.order_ref) +
                    ",合约:" + field_text(order.instrument_id) + ",原因:" + reason + "\n",
                false);
}

double limit_price_of(const PricedOrder& order) {
    py::object held = priced_field(order.limit_price, keys::LimitPrice);
    PyObject* price = held.ptr();
    if (price == Py_None) return 0.0;
    const double value = PyFloat_AsDouble(price);
    // -1.0 can also be a real price, so it means failure only when a Python error is pending.
    if (value == -1.0 && PyErr_Occurred()) throw py::error_already_set();
    return value;
}

}  // namespace fxlink::trader::rates
