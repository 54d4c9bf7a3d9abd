#include "trader/rates/option_costs.h"

#include "foundation/class_registry.h"
#include "foundation/host.h"
#include "records/keys.h"
#include "trader/rates/rate_queries.h"
#include "trader/session/request_fields.h"
#include "trader/session/session_state.h"

namespace py = pybind11;

namespace fxlink::trader::rates {
namespace {

py::object number_result(PyObject* value) {
    if (value == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(value);
}

py::object volume_multiple_of(PyObject* self, PyObject* instrument_id) {
    TraderSession* st = session_of(self);
    if (st == nullptr) throw py::error_already_set();
    py::object table = st->ProductPropertyDict;
    py::object record = number_result(PyObject_GetItem(table.ptr(), instrument_id));
    return required(record.ptr(), keys::VolumeMultiple);
}

bool truthy(const py::handle& value) {
    int truth = PyObject_IsTrue(value.ptr());
    if (truth < 0) throw py::error_already_set();
    return truth == 1;
}

}  // namespace

bool is_expression(PyObject* value) {
    py::object expr_type = host().polars.attr("Expr");
    int is = PyObject_IsInstance(value, expr_type.ptr());
    if (is < 0) throw py::error_already_set();
    return is == 1;
}

py::object option_premium(PyObject* price, PyObject* volume_multiple) {
    return number_result(PyNumber_Multiply(price, volume_multiple));
}

py::object option_seller_margin(PyObject* premium, PyObject* fixed_margin, PyObject* mini_margin) {
    if (is_expression(premium)) {
        py::object pl = host().polars;
        py::object with_fixed = number_result(PyNumber_Add(premium, pl.attr("lit")(py::handle(fixed_margin)).ptr()));
        py::list terms;
        terms.append(with_fixed);
        terms.append(pl.attr("lit")(py::handle(mini_margin)));
        return pl.attr("max_horizontal")(terms);
    }
    py::object with_fixed = number_result(PyNumber_Add(premium, fixed_margin));
    int greater = PyObject_RichCompareBool(mini_margin, with_fixed.ptr(), Py_GT);
    if (greater < 0) throw py::error_already_set();
    return greater ? py::reinterpret_borrow<py::object>(mini_margin) : with_fixed;
}

py::object option_margin(PyObject* self, PyObject* instrument_id, PyObject* input_price, PyObject* underlying_price,
                         PyObject* hedge_flag, bool block) {
    py::object premium = option_premium(input_price, volume_multiple_of(self, instrument_id).ptr());
    py::dict rates = option_margin_rates(self, instrument_id, input_price, underlying_price, hedge_flag, block);
    return option_seller_margin(premium.ptr(), required(rates.ptr(), keys::FixedMargin).ptr(),
                                required(rates.ptr(), keys::MiniMargin).ptr());
}

void install_option_costs(py::handle cls) {
    using py::arg;
    cls.attr("get_option_royalty") = py::cpp_function(
        [](py::handle self, py::handle InstrumentID, py::handle InputPrice) {
            return option_premium(InputPrice.ptr(), volume_multiple_of(self.ptr(), InstrumentID.ptr()).ptr());
        },
        py::name("get_option_royalty"), py::is_method(cls), py::sibling(py::getattr(cls, "get_option_royalty", py::none())),
        arg("InstrumentID"), arg("InputPrice"), "Premium of one lot of the option at InputPrice.");
    cls.attr("get_option_magin") = py::cpp_function(
        [](py::handle self, py::handle InstrumentID, py::handle InputPrice, py::handle UnderlyingPrice,
           py::handle HedgeFlag, py::handle block) {
            return option_margin(self.ptr(), InstrumentID.ptr(), InputPrice.ptr(), UnderlyingPrice.ptr(),
                                 HedgeFlag.ptr(), truthy(block));
        },
        py::name("get_option_magin"), py::is_method(cls), py::sibling(py::getattr(cls, "get_option_magin", py::none())),
        arg("InstrumentID"), arg("InputPrice"), arg("UnderlyingPrice") = 0, arg("HedgeFlag") = "1",
        arg("block") = true, "Margin the seller of one lot of the option deposits at InputPrice.");
}

namespace {
const classes::Registration registration("TraderApi", "rates.option_costs", install_option_costs);
}  // namespace

}  // namespace fxlink::trader::rates
