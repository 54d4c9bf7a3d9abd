/*
 * Turns a raw quote dict into the form the rest of the processor stores and marks. complete_quote
 * does the work in two stages: it first looks up the instrument, and for a combination its legs,
 * and gives up while nothing has been written; then it fills the fields in place. The helpers
 * above it supply single values, two of them from process-wide caches that rely on the GIL. The
 * multiple it returns goes on to mark_to_quote, and combination_last_price is also called when a
 * later leg quote refreshes a stored combination.
 */
#include "trader/positions/quote_completion.h"

#include <cstdint>
#include <cstring>
#include <ctime>
#include <unordered_map>

#include "foundation/time_stamps.h"
#include "foundation/values.h"
#include "records/combination_ids.h"
#include "records/instrument_kind.h"
#include "records/keys/codes.h"
#include "records/keys/combinations.h"
#include "records/keys/common.h"
#include "records/keys/instruments.h"
#include "records/keys/market_data.h"
#include "records/keys/positions.h"
#include "records/quote_fields.h"
#include "records/spread_quote.h"
#include "trader/positions/book_reads.h"
#include "trader/session/request_fields.h"

namespace py = pybind11;

namespace fxlink::trader::positions {
namespace {

// The decimals of the tick written as a float's shortest text (1.0, 0.05,
// 1e-05): the characters after its point, 0 without one.
long tick_decimals_of_text(PyObject* tick) {
    py::object value = py::reinterpret_borrow<py::object>(tick);
    // An integer tick goes through float so that its text has a point: 5 becomes 5.0 and counts
    // one decimal, where the text "5" would count none. A bool is an int to Python, hence the
    // explicit exclusion.
    if (PyLong_Check(tick) && !PyBool_Check(tick)) {
        PyObject* as_float = PyNumber_Float(tick);
        if (as_float == nullptr) throw py::error_already_set();
        value = py::reinterpret_steal<py::object>(as_float);
    }
    const long decimals = records::price_decimals(value.ptr(), records::TickText::AsGiven);
    if (decimals < 0) throw py::error_already_set();
    return decimals;
}

// The same, remembered by value for float ticks: a float's shortest text
// depends on its value alone. Guarded by the GIL.
long tick_decimals(PyObject* tick) {
    // Only exact floats are cached; a subclass may write its text differently for the same value.
    if (!PyFloat_CheckExact(tick)) return tick_decimals_of_text(tick);
    static std::unordered_map<std::uint64_t, long> known;
    std::uint64_t bits;
    const double value = PyFloat_AS_DOUBLE(tick);
    // The key is the bit pattern, not the number: -0.0 and 0.0 have different texts and stay
    // apart, and a NaN, unequal to itself, can still be found again.
    std::memcpy(&bits, &value, sizeof bits);
    auto it = known.find(bits);
    if (it != known.end()) return it->second;
    const long decimals = tick_decimals_of_text(tick);
    if (known.size() >= 1024) known.clear();  // bounded: ticks are few
    known.emplace(bits, decimals);
    return decimals;
}

// ActionDay, the local date as "%Y%m%d": made again only when the clock's
// second changed. Guarded by the GIL; kept for the process's life.
py::object action_day() {
    static long long made_at = -1;
    static auto* const text = new py::object();  // never destroyed: no drop after the interpreter has gone
    const long long now = static_cast<long long>(std::time(nullptr));
    if (!*text || now != made_at) {
        // Built before the cache is touched, so a failure leaves the old text and its second
        // together and the next call tries again.
        py::object fresh =
            py::reinterpret_steal<py::object>(PyUnicode_FromString(stamps::local_time_at(now, "%Y%m%d").c_str()));
        if (!fresh) throw py::error_already_set();
        *text = std::move(fresh);
        made_at = now;
    }
    return *text;
}

// The option test comes first, so an option code wins over whatever ProductClass says; a record
// with neither field counts as FUTURE. A null from the lookup means either a missing key or an
// error, which only PyErr_Occurred tells apart. The result is not a new reference.
PyObject* quote_class(PyObject* instrument) {
    PyObject* options_type = PyDict_GetItemWithError(instrument, keys::OptionsType);
    if (options_type == nullptr && PyErr_Occurred()) throw py::error_already_set();
    if (records::is_option_code(options_type)) return records::option_class(options_type);
    PyObject* product_class = PyDict_GetItemWithError(instrument, keys::ProductClass);
    if (product_class == nullptr && PyErr_Occurred()) throw py::error_already_set();
    if (product_class != nullptr && values::equals(product_class, keys::combination_class)) return keys::COMB;
    return keys::FUTURE;
}

bool is_empty_time(PyObject* value) { return value == Py_None || values::equals(value, keys::empty); }

}  // namespace

// Both callers share this one rule, so a stored combination keeps the same meaning of LastPrice
// whichever quote arrived last. Legs at 3520 and 3480, each within its limits, give 40.
py::object combination_last_price(PyObject* leg1_quote, PyObject* leg2_quote) {
    return records::leg_price_difference(leg1_quote, keys::LastPrice, leg2_quote, keys::LastPrice);
}

std::optional<py::object> complete_quote(TraderSession& st, PyObject* quote, PyObject* instrument_id) {
    PyObject* table = st.ProductPropertyDict.ptr();
    py::object instrument = entry_of(table, instrument_id);
    if (!instrument) return std::nullopt;
    py::object constants = instrument;  // the record of VolumeMultiple and PriceTick
    py::object leg1_quote, leg2_quote;
    if (records::is_combination_id(instrument_id)) {
        auto legs = records::combination_legs(instrument_id);
        if (!legs) return std::nullopt;
        // Only the first leg has to be in the table, since tick and multiple come from it; the
        // second is needed just for its quote.
        constants = entry_of(table, legs->first.ptr());
        if (!constants) return std::nullopt;
        leg1_quote = entry_of(st.Quote.ptr(), legs->first.ptr());
        leg2_quote = entry_of(st.Quote.ptr(), legs->second.ptr());
    }

    // Every return without a value lies above this line, which is what keeps the quote unchanged
    // in those cases. An error raised further down can leave it partly filled, so callers pass a
    // copy.
    py::object exchange_id = required(instrument.ptr(), keys::ExchangeID);
    values::dict_set(quote, keys::ExchangeID, exchange_id);
    values::dict_set(quote, keys::ExchangeInstID, required(instrument.ptr(), keys::ExchangeInstID));
    py::object multiple = required(constants.ptr(), keys::VolumeMultiple);
    py::object tick = required(constants.ptr(), keys::PriceTick);
    // With a leg still unquoted, the LastPrice that came with the quote stays.
    if (leg1_quote && leg2_quote)
        values::dict_set(quote, keys::LastPrice, combination_last_price(leg1_quote.ptr(), leg2_quote.ptr()));
    values::dict_set(quote, keys::price_decs, py::int_(tick_decimals(tick.ptr())));
    values::dict_set(quote, keys::ins_class, quote_class(instrument.ptr()));

    py::object volume = required(quote, keys::Volume);
    py::object turnover = required(quote, keys::Turnover);
    // CZCE turnover is treated as already per unit, so a null multiple is passed to keep the
    // contract size out of the average.
    const bool per_unit = values::equals(exchange_id, keys::CZCE);
    PyObject* average = records::average_price(volume.ptr(), turnover.ptr(), per_unit ? nullptr : multiple.ptr());
    if (average == nullptr) throw py::error_already_set();
    values::dict_set(quote, keys::AveragePrice, py::reinterpret_steal<py::object>(average));

    values::dict_set(quote, keys::TradingDay, st.TradingDay);
    values::dict_set(quote, keys::ActionDay, action_day());
    PyObject* update_time = PyDict_GetItemWithError(quote, keys::UpdateTime);
    if (update_time == nullptr && PyErr_Occurred()) throw py::error_already_set();
    // A missing key, None and the empty text are treated alike; a time the quote already carries
    // is kept.
    if (update_time == nullptr || is_empty_time(update_time))
        values::dict_set(quote, keys::UpdateTime, py::str(stamps::local_time("%H:%M:%S")));
    return multiple;
}

}  // namespace fxlink::trader::positions
