// The NaN rules of empty book levels, which bring a depth quote into the
// QuoteRecord form: when the day's Volume is 0, the seven day fields
// (book_levels.h) become NaN; then, level 1 to 5 and bid before ask, the
// price of every level whose volume is 0 becomes NaN. Nothing else changes.
// A volume is 0 when it equals the integer 0 (0 or 0.0; not NaN, a negative
// number or None). Both sessions apply these rules, and `_volume_zero`
// offers them to clients.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>
#include <pybind11/pybind11.h>

#include "foundation/method_table.h"
#include "records/book_levels.h"

namespace fxlink::records {

// True when the volume equals 0. Raises pybind11::error_already_set when the
// comparison fails.
bool volume_is_zero(PyObject* volume);

// The NaN float the rules store (borrowed; one object for every record).
PyObject* nan_value();

enum class Side { Bid, Ask };

// The rules over any form of a quote, in their order:
//   bool day_volume_is_zero();
//   void clear_day_field(std::size_t k);                     // k into day_price_keys()
//   bool level_volume_is_zero(Side side, std::size_t level); // level 0..4
//   void clear_level_price(Side side, std::size_t level);
template <class Quote>
void apply_empty_level_rules(Quote& quote) {
    if (quote.day_volume_is_zero())
        for (std::size_t k = 0; k < day_price_keys().size(); ++k) quote.clear_day_field(k);
    for (std::size_t level = 0; level < kBookLevels; ++level) {
        if (quote.level_volume_is_zero(Side::Bid, level)) quote.clear_level_price(Side::Bid, level);
        if (quote.level_volume_is_zero(Side::Ask, level)) quote.clear_level_price(Side::Ask, level);
    }
}

// The rules applied in place to a QuoteRecord (a dict or any mapping). A
// missing volume raises KeyError, the changes made before it staying; a
// missing price is created. Raises pybind11::error_already_set.
void apply_empty_level_rules(PyObject* record);

// `_volume_zero(quote)` of both live session classes: the rules applied to
// the dict `quote`, which it returns.
extern const methods::Table empty_level_methods;

}  // namespace fxlink::records
