/*
 * Lets the header's rule template work on a Python mapping: the record is wrapped in a
 * RecordQuote, which reads volumes and stores NaN through the mapping protocol. A Python failure
 * in either step leaves as a C++ exception. The method table offers the same path to Python as
 * `_volume_zero`.
 */
#include "records/empty_levels.h"

#include <limits>

#include "records/keys/positions.h"

namespace py = pybind11;

namespace fxlink::records {
namespace {

// A QuoteRecord mapping as the rules see it.
class RecordQuote {
public:
    explicit RecordQuote(PyObject* record) : record_(record) {}

    bool day_volume_is_zero() { return zero_at(keys::Volume); }
    void clear_day_field(std::size_t k) { set_nan(day_price_keys()[k]); }
    bool level_volume_is_zero(Side side, std::size_t level) {
        const BookLevelKeys& keys = book_level_keys();
        return zero_at(side == Side::Bid ? keys.bid_volume[level] : keys.ask_volume[level]);
    }
    void clear_level_price(Side side, std::size_t level) {
        const BookLevelKeys& keys = book_level_keys();
        set_nan(side == Side::Bid ? keys.bid_price[level] : keys.ask_price[level]);
    }

private:
    PyObject* record_;

    // record[key] == 0; KeyError when the record lacks the key.
    bool zero_at(PyObject* key) {
        py::object value = py::reinterpret_steal<py::object>(PyObject_GetItem(record_, key));
        if (!value) throw py::error_already_set();
        return volume_is_zero(value.ptr());
    }
    void set_nan(PyObject* key) {
        if (PyObject_SetItem(record_, key, nan_value()) < 0) throw py::error_already_set();
    }
};

// Built on the first call and kept until exit; callers borrow it.
PyObject* zero_int() {
    static PyObject* zero = PyLong_FromLong(0);
    return zero;
}

PyObject* volume_zero(PyObject*, methods::Args a) {
    apply_empty_level_rules(a[0]);
    return Py_NewRef(a[0]);  // a method body hands back a new reference through the C-API
}

constexpr methods::Row kEmptyLevelRows[] = {
    {"_volume_zero",
     methods::method<volume_zero>,
     {methods::arg("quote")},
     "Set the prices of empty book levels (and of an untraded day) to NaN, in place."},
};

}  // namespace

bool volume_is_zero(PyObject* volume) {
    if (PyLong_CheckExact(volume)) return Py_SIZE(volume) == 0;
    // -0.0 equals 0.0 and so counts as empty, while NaN equals nothing and leaves its price alone.
    if (PyFloat_CheckExact(volume)) return PyFloat_AS_DOUBLE(volume) == 0.0;
    // Other types go by Python equality: False equals 0 and counts as empty, None is merely
    // unequal, and -1 means the comparison itself raised.
    int zero = PyObject_RichCompareBool(volume, zero_int(), Py_EQ);
    if (zero < 0) throw py::error_already_set();
    return zero == 1;
}

PyObject* nan_value() {
    static PyObject* nan = PyFloat_FromDouble(std::numeric_limits<double>::quiet_NaN());
    return nan;
}

void apply_empty_level_rules(PyObject* record) {
    RecordQuote quote(record);
    // A RecordQuote does not convert to PyObject*, so this call picks the template overload and
    // does not recurse.
    apply_empty_level_rules(quote);
}

extern const methods::Table empty_level_methods{kEmptyLevelRows};

}  // namespace fxlink::records
