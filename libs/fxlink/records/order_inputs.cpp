/*
 * Gathers and checks what an order request is judged by. unusable_price, is_hedge_code and
 * wire_text each test one value and keep no state. For a refusal, read_order_inputs fills the
 * instrument's and the quote's part of an OrderInputs, its holder sets price, volume, direction
 * and offset, and invalid_input_text turns the whole into one line.
 */
#include "records/order_inputs.h"

#include <cmath>

#include "foundation/shown_values.h"
#include "foundation/time_stamps.h"
#include "records/keys/common.h"
#include "records/keys/instruments.h"
#include "records/keys/market_data.h"
#include "records/python_numbers.h"

namespace py = pybind11;

namespace fxlink::records {
namespace {

// "4" is absent from the list, so is_hedge_code refuses it.
constexpr const char* kHedgeCodes[] = {"1", "2", "3", "5", "6", "7"};

std::string shown_or_none(const py::object& value) { return value ? dailylog::shown(value) : std::string("None"); }

// mapping[key], or an empty object when the mapping is None or lacks it.
py::object field(PyObject* mapping, PyObject* key) {
    if (mapping == nullptr || mapping == Py_None) return py::object();
    PyObject* value = PyObject_GetItem(mapping, key);
    if (value == nullptr) {
        // Only a missing key counts as absent; any other exception is passed on, so a failing
        // mapping is not mistaken for one without the field.
        if (!PyErr_ExceptionMatches(PyExc_KeyError)) throw py::error_already_set();
        PyErr_Clear();
        return py::object();
    }
    return py::reinterpret_steal<py::object>(value);
}

}  // namespace

bool unusable_price(PyObject* price) {
    if (price == Py_None) return false;
    // Floats are settled without calling Python: 3500.0 is usable, NaN and both infinities are
    // not.
    if (PyFloat_Check(price)) return !std::isfinite(PyFloat_AS_DOUBLE(price));
    // For other types only inequality with itself counts: an int equals itself and passes, a
    // Decimal NaN does not and is unusable.
    return numbers::not_equal(price, price);
}

bool is_hedge_code(PyObject* value) {
    // The code must be a text: the int 1 is refused although "1" is listed.
    if (!PyUnicode_Check(value)) return false;
    for (const char* code : kHedgeCodes)
        if (PyUnicode_CompareWithASCIIString(value, code) == 0) return true;
    return false;
}

bool wire_text(PyObject* value) {
    if (!PyUnicode_Check(value)) return true;
    // Asking for the UTF-8 form is the test itself. A lone surrogate raises UnicodeEncodeError,
    // which is cleared and answered with false; another failure, such as lack of memory, is
    // raised.
    if (PyUnicode_AsUTF8AndSize(value, nullptr) != nullptr) return true;
    if (!PyErr_ExceptionMatches(PyExc_UnicodeEncodeError)) throw py::error_already_set();
    PyErr_Clear();
    return false;
}

// Fields never set are printed as None, so the text can be built from a partly filled OrderInputs.
std::string invalid_input_text(const OrderInputs& v) {
    return stamps::long_form() + " -报单失败,输入参数不合法,价格:" + shown_or_none(v.price) +
           ",数量:" + shown_or_none(v.volume) + ",最小限价单数量:" + shown_or_none(v.min_limit_volume) +
           ",最大限价单数量:" + shown_or_none(v.max_limit_volume) + "," +
           "最小市价单数量:" + shown_or_none(v.min_market_volume) +
           ", 最大市价单数量:" + shown_or_none(v.max_market_volume) + ", ,跌停价:" + shown_or_none(v.lower_limit) +
           ",涨停价:" + shown_or_none(v.upper_limit) + "," + "价格最小跳:" + shown_or_none(v.tick) +
           ",交易方向:" + shown_or_none(v.direction) + ",开平:" + shown_or_none(v.offset) +
           ",合约交易所:" + shown_or_none(v.exchange_id);
}

// Price, volume, direction and offset are left as they were. If a lookup raises, the fields read
// before it keep their new values.
void read_order_inputs(OrderInputs& v, PyObject* instrument, PyObject* quote) {
    v.min_limit_volume = field(instrument, keys::MinLimitOrderVolume);
    v.max_limit_volume = field(instrument, keys::MaxLimitOrderVolume);
    v.min_market_volume = field(instrument, keys::MinMarketOrderVolume);
    v.max_market_volume = field(instrument, keys::MaxMarketOrderVolume);
    v.tick = field(instrument, keys::PriceTick);
    v.exchange_id = field(instrument, keys::ExchangeID);
    v.lower_limit = field(quote, keys::LowerLimitPrice);
    v.upper_limit = field(quote, keys::UpperLimitPrice);
}

}  // namespace fxlink::records
