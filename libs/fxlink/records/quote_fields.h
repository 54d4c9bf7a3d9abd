// Fields a session adds to a QuoteRecord, by the rules every quote path
// shares: the average traded price and the number of decimals of the price
// tick (the instrument class: records/instrument_kind.h).
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace fxlink::records {

// New reference: turnover / volume, divided by `multiple` as well unless it
// is nullptr (quotes that carry turnover per unit); NaN when volume or
// turnover is zero or None (a NaN counts as non-zero), and when a given
// multiple is zero or None. nullptr with a Python error set when a division
// fails (values that are no numbers).
PyObject* average_price(PyObject* volume, PyObject* turnover, PyObject* multiple);

// How a price tick is written before its decimals are counted.
enum class TickText {
    // str(tick): a float in its shortest round-trip form ("0.2", "1.0",
    // "1e-05"), an integer without a point ("5").
    AsGiven,
    // The tick as a float, whole numbers with ".0", and an exponent form
    // adding its exponent to the decimals of its mantissa (1e-05 gives 5).
    FloatDigits,
};

// The number of decimals of `tick`: the characters between the first "." of
// its text and the next "." or the end, 0 without a point. -1 with a Python
// error set when the text cannot be made. FloatDigits gives 0 for a value
// that is no finite number.
long price_decimals(PyObject* tick, TickText form);

}  // namespace fxlink::records
