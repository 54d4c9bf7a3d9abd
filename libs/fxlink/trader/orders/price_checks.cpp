/*
 * Answers two questions through check_price(): without a price, whether the quote's best bid and
 * ask fit together and within the limits; with one, whether that price fits the instrument's tick,
 * the limits and the banding prices. Both work on one steady copy of the quote.
 */
#include "trader/orders/price_checks.h"

#include "foundation/values.h"
#include "records/keys/common.h"
#include "records/keys/instruments.h"
#include "records/keys/market_data.h"
#include "records/limit_prices.h"
#include "records/order_inputs.h"
#include "records/python_numbers.h"
#include "trader/orders/price_tick.h"
#include "trader/session/request_fields.h"
#include "trader/session/session_log.h"

namespace py = pybind11;

namespace fxlink::trader::orders {
namespace {

namespace numbers = records::numbers;

// The quote as one update: a copy taken under data_lock for a dict.
py::object steady_quote(TraderSession& st, PyObject* quote) {
    // The lock covers just the copying, so the checks run without it and still see the fields of
    // one moment. Other quote objects are used directly.
    if (!PyDict_Check(quote)) return py::reinterpret_borrow<py::object>(quote);
    DataLock lock(st);
    PyObject* copy = PyDict_Copy(quote);
    if (copy == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(copy);
}

// The tests run from the price's own form to its ranges, and the first that fails decides.
bool price_form(TraderSession& st, const py::object& quote, PyObject* price) {
    py::object instrument = values::item(quote, keys::InstrumentID);
    py::object table = st.ProductPropertyDict;
    py::object record = values::item(table, instrument.ptr());
    py::object tick = values::item(record, keys::PriceTick);
    // Numeric strings and Decimals fail here; a bool passes, being an int in Python.
    if (!PyLong_Check(price) && !PyFloat_Check(price)) return false;
    if (records::unusable_price(price)) return false;  // NaN or infinite
    if (!is_multiple_of_decimal(price, tick.ptr())) return false;
    if (!records::within_limit_prices(quote.ptr(), price)) return false;
    py::object lower = values::item(quote, keys::BandingLowerPrice);
    py::object upper = values::item(quote, keys::BandingUpperPrice);
    // Equal banding prices are taken as no band: with both at 0, a price of 3500 that passed the
    // tests above is accepted.
    if (numbers::equal(lower.ptr(), upper.ptr())) return true;
    return numbers::within(lower.ptr(), price, upper.ptr());
}

}  // namespace

// A bid at the upper limit or an ask at the lower limit is accepted at once, without a look at the
// other side of the book.
bool sound_book(const py::object& quote) {
    py::object bid = values::item(quote, keys::BidPrice1);
    py::object upper = values::item(quote, keys::UpperLimitPrice);
    if (numbers::equal(bid.ptr(), upper.ptr())) return true;
    py::object ask = values::item(quote, keys::AskPrice1);
    py::object lower = values::item(quote, keys::LowerLimitPrice);
    if (numbers::equal(ask.ptr(), lower.ptr())) return true;
    // With limits 90 and 110, bid 100 and ask 101 pass, but 101 and 101 fail: bid and ask must
    // differ, though each may touch a limit.
    return numbers::less(lower.ptr(), upper.ptr()) && numbers::less_equal(lower.ptr(), bid.ptr()) &&
           numbers::less(bid.ptr(), ask.ptr()) && numbers::less_equal(ask.ptr(), upper.ptr());
}

bool check_price(TraderSession& st, PyObject* quote, PyObject* price) {
    py::object steady = steady_quote(st, quote);
    // A null pointer and None both ask for the check of the book.
    if (price == nullptr || price == Py_None) return sound_book(steady);
    return price_form(st, steady, price);
}

namespace {

bool check_price_of(TraderSession& st, methods::Args a) { return check_price(st, a[0], a[1]); }

constexpr methods::Row kPriceCheckRows[] = {
    {"check_price",
     methods::method<check_price_of>,
     {methods::arg("quote"), methods::opt("price", methods::none)},
     "With a price: whether it could be a limit price for the quote's instrument; without: whether the "
     "quote's best bid and ask form a sound book."},
};

}  // namespace

extern const methods::Table price_check_methods{kPriceCheckRows};

}  // namespace fxlink::trader::orders
