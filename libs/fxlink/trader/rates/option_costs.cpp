/*
 * Prices one lot of an option from the session's instrument table and its option costs. Both
 * methods start from the contract size in the instrument's record, which turns the price into a
 * premium. The margin then adds the rates of option_margin_rates, which may block on a query, and
 * leaves the arithmetic to the shared record rules.
 */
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

// Raises when self has no session, the table lacks the instrument, or its record has no
// VolumeMultiple.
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
    // The premium comes first, so an unknown instrument raises before a query can be sent.
    py::object premium = records::option_premium(input_price, volume_multiple_of(self, instrument_id));
    // With block false and no cached costs, FixedMargin and MiniMargin are both 0 here.
    py::dict rates = option_margin_rates(self, instrument_id, input_price, underlying_price, hedge_flag, block);
    return records::option_margin(input_price, premium, required(rates.ptr(), keys::FixedMargin),
                                  required(rates.ptr(), keys::MiniMargin));
}

namespace {

py::object option_premium_of(PyObject* self, methods::Args a) {
    return records::option_premium(a[1], volume_multiple_of(self, a[0]));
}

py::object option_margin_of(PyObject* self, methods::Args a) {
    return option_margin(self, a[0], a[1], a[2], a[3], values::truthy(a[4]));
}

using methods::arg;
using methods::opt;

// The adapters above read their arguments by index, so the order of the arguments in a row must
// match a[0] to a[4].
constexpr methods::Row kOptionCostRows[] = {
    {"get_option_royalty",
     methods::method<option_premium_of>,
     {arg("InstrumentID"), arg("InputPrice")},
     "Premium of one lot of the option at InputPrice."},
    {"get_option_magin",
     methods::method<option_margin_of>,
     {arg("InstrumentID"), arg("InputPrice"), opt("UnderlyingPrice", 0), opt("HedgeFlag", "1"), opt("block", true)},
     "Margin the seller of one lot of the option deposits at InputPrice."},
};

}  // namespace

extern const methods::Table option_cost_methods{kOptionCostRows};

}  // namespace fxlink::trader::rates
