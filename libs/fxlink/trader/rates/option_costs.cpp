#include "trader/rates/option_costs.h"

#include "foundation/class_registry.h"
#include "foundation/values.h"
#include "records/keys/instruments.h"
#include "records/keys/rates.h"
#include "records/rate_records.h"
#include "trader/rates/rate_queries.h"
#include "trader/session/request_fields.h"
#include "trader/session/session_state.h"

namespace py = pybind11;

namespace fxlink::trader::rates {
namespace {

py::object volume_multiple_of(PyObject* self, PyObject* instrument_id) {
    TraderSession* st = session_of(self);
    if (st == nullptr) throw py::error_already_set();
    py::object table = st->ProductPropertyDict;
    PyObject* found = PyObject_GetItem(table.ptr(), instrument_id);
    if (found == nullptr) throw py::error_already_set();
    py::object record = py::reinterpret_steal<py::object>(found);
    return required(record.ptr(), keys::VolumeMultiple);
}

}  // namespace

py::object option_margin(PyObject* self, PyObject* instrument_id, PyObject* input_price, PyObject* underlying_price,
                         PyObject* hedge_flag, bool block) {
    py::object premium = records::option_premium(input_price, volume_multiple_of(self, instrument_id));
    py::dict rates = option_margin_rates(self, instrument_id, input_price, underlying_price, hedge_flag, block);
    return records::option_margin(input_price, premium, required(rates.ptr(), keys::FixedMargin),
                                  required(rates.ptr(), keys::MiniMargin));
}

void install_option_costs(py::handle cls) {
    using py::arg;
    cls.attr("get_option_royalty") = py::cpp_function(
        [](py::handle self, py::handle InstrumentID, py::handle InputPrice) {
            return records::option_premium(InputPrice, volume_multiple_of(self.ptr(), InstrumentID.ptr()));
        },
        py::name("get_option_royalty"), py::is_method(cls),
        py::sibling(py::getattr(cls, "get_option_royalty", py::none())), arg("InstrumentID"), arg("InputPrice"),
        "Premium of one lot of the option at InputPrice.");
    cls.attr("get_option_magin") = py::cpp_function(
        [](py::handle self, py::handle InstrumentID, py::handle InputPrice, py::handle UnderlyingPrice,
           py::handle HedgeFlag, py::handle block) {
            return option_margin(self.ptr(), InstrumentID.ptr(), InputPrice.ptr(), UnderlyingPrice.ptr(),
                                 HedgeFlag.ptr(), values::truthy(block));
        },
        py::name("get_option_magin"), py::is_method(cls), py::sibling(py::getattr(cls, "get_option_magin", py::none())),
        arg("InstrumentID"), arg("InputPrice"), arg("UnderlyingPrice") = 0, arg("HedgeFlag") = "1", arg("block") = true,
        "Margin the seller of one lot of the option deposits at InputPrice.");
}

}  // namespace fxlink::trader::rates
