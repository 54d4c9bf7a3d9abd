/*
 * Overwrites prices in a quote with NaN wherever the matching volume equals zero. The
 * Python-facing wrapper accepts one argument, runs volume_zero on it and returns the same object,
 * not a copy. The helpers use the plain C API: each reports failure as -1 with a Python error set,
 * and callers must pass that up at once instead of treating it as true.
 */
#include "trader/positions/empty_levels.h"

#include <pybind11/pybind11.h>

#include <array>

#include "foundation/class_registry.h"
#include "records/keys.h"

namespace py = pybind11;

namespace fxlink::trader::positions {
namespace {

// 1 when value == 0, 0 when not, -1 with an error set.
int is_zero(PyObject* value) {
    // One reference is kept for the life of the process. The comparison is Python equality, so 0.0
    // counts as zero too, while NaN and None do not.
    static PyObject* zero = PyLong_FromLong(0);
    return PyObject_RichCompareBool(value, zero, Py_EQ);
}

// 1/0 as is_zero for quote[key]; -1 with KeyError when the key is missing.
int zero_at(PyObject* quote, PyObject* key) {
    PyObject* value = PyObject_GetItem(quote, key);
    if (value == nullptr) return -1;
    int zero = is_zero(value);
    // Released after the comparison whether or not it succeeded, as PyObject_GetItem returned a
    // new reference.
    Py_DECREF(value);
    return zero;
}

int set_nan(PyObject* quote, PyObject* key) {
    PyObject* nan = PyFloat_FromDouble(Py_NAN);
    if (nan == nullptr) return -1;
    int rc = PyObject_SetItem(quote, key, nan);
    // PyObject_SetItem takes its own reference, so this one is dropped on success and on failure.
    Py_DECREF(nan);
    return rc;
}

PyObject* volume_zero_method(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    PyObject* quote = nullptr;
    const Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
    // In this calling convention keyword values follow the positional ones in args, so the quote
    // is args[0] in both accepted forms.
    if (nargs == 1 && nkw == 0) {
        quote = args[0];
    } else if (nargs == 0 && nkw == 1 && PyUnicode_CompareWithASCIIString(PyTuple_GET_ITEM(kwnames, 0), "quote") == 0) {
        quote = args[0];
    } else {
        PyErr_SetString(PyExc_TypeError, "_volume_zero() takes exactly one argument 'quote'");
        return nullptr;
    }
    if (volume_zero(quote) < 0) return nullptr;
    // The caller expects a new reference, and args only lends one.
    Py_INCREF(quote);
    return quote;
}

// The flags tell the interpreter the real four-parameter signature; the double cast only fits the
// function into the two-parameter field type.
PyMethodDef volume_zero_def = {
    "_volume_zero", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(volume_zero_method)),
    METH_FASTCALL | METH_KEYWORDS, "Set the prices of empty book levels (and of an untraded day) to NaN, in place."};

}  // namespace

int volume_zero(PyObject* quote) {
    int zero = zero_at(quote, keys::Volume);
    if (zero < 0) return -1;
    if (zero) {
        for (PyObject* key : {keys::LastPrice, keys::AveragePrice, keys::OpenPrice, keys::ClosePrice,
                              keys::HighestPrice, keys::LowestPrice, keys::Turnover})
            if (set_nan(quote, key) < 0) return -1;
    }
    const std::array<PyObject*, 5> bid_volume{keys::BidVolume1, keys::BidVolume2, keys::BidVolume3, keys::BidVolume4,
                                              keys::BidVolume5};
    const std::array<PyObject*, 5> bid_price{keys::BidPrice1, keys::BidPrice2, keys::BidPrice3, keys::BidPrice4,
                                             keys::BidPrice5};
    const std::array<PyObject*, 5> ask_volume{keys::AskVolume1, keys::AskVolume2, keys::AskVolume3, keys::AskVolume4,
                                              keys::AskVolume5};
    const std::array<PyObject*, 5> ask_price{keys::AskPrice1, keys::AskPrice2, keys::AskPrice3, keys::AskPrice4,
                                             keys::AskPrice5};
    // Each side of a level is judged alone, whatever the day's Volume: BidVolume3 = 0 with
    // AskVolume3 = 7 blanks BidPrice3 and keeps AskPrice3. The && keeps set_nan from running
    // unless the volume is zero.
    for (size_t level = 0; level < 5; ++level) {
        zero = zero_at(quote, bid_volume[level]);
        if (zero < 0 || (zero && set_nan(quote, bid_price[level]) < 0)) return -1;
        zero = zero_at(quote, ask_volume[level]);
        if (zero < 0 || (zero && set_nan(quote, ask_price[level]) < 0)) return -1;
    }
    return 0;
}

void install_empty_levels(py::handle cls) { classes::add_native_method(cls, &volume_zero_def); }

}  // namespace fxlink::trader::positions
