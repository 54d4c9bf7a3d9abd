// Arithmetic and comparisons on Python values with Python's own results:
// floats stay floats, ints stay ints, NaN compares false. Floats (and ints
// combined with a float) are computed natively; every other operand goes
// through the interpreter's number protocol, so a value that is no number
// raises as Python would. Call with the GIL held.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>
#include <pybind11/pybind11.h>

namespace fxlink::records::numbers {

// The value as a double when it converts without loss: a float, or an int of
// magnitude at most 2**53 (bools excluded).
bool exact_double(PyObject* value, double& out);

// float(mapping[key]) as a double. Raises pybind11::error_already_set
// (KeyError for a missing key, TypeError for a value that is no number).
double double_item(PyObject* mapping, PyObject* key);

// True for a float object (a subclass too).
inline bool is_float(PyObject* value) { return PyFloat_Check(value); }

// a + b, a - b, a * b, a / b (true division). Raise
// pybind11::error_already_set as the operators would (TypeError,
// ZeroDivisionError).
pybind11::object add(PyObject* a, PyObject* b);
pybind11::object sub(PyObject* a, PyObject* b);
pybind11::object mul(PyObject* a, PyObject* b);
pybind11::object div(PyObject* a, PyObject* b);

inline pybind11::object add(const pybind11::handle& a, const pybind11::handle& b) { return add(a.ptr(), b.ptr()); }
inline pybind11::object sub(const pybind11::handle& a, const pybind11::handle& b) { return sub(a.ptr(), b.ptr()); }
inline pybind11::object mul(const pybind11::handle& a, const pybind11::handle& b) { return mul(a.ptr(), b.ptr()); }
inline pybind11::object div(const pybind11::handle& a, const pybind11::handle& b) { return div(a.ptr(), b.ptr()); }

// a <= b, a < b, a == b, a != b by Python's operators (no identity shortcut:
// a NaN is unequal to itself). Raise pybind11::error_already_set.
bool less_equal(PyObject* a, PyObject* b);
bool less(PyObject* a, PyObject* b);
bool equal(PyObject* a, PyObject* b);
inline bool not_equal(PyObject* a, PyObject* b) { return !equal(a, b); }

// lower <= value <= upper, the upper bound compared only when the lower
// holds (a NaN fails).
inline bool within(PyObject* lower, PyObject* value, PyObject* upper) {
    return less_equal(lower, value) && less_equal(value, upper);
}

// bool(value). Raises pybind11::error_already_set.
bool truth(PyObject* value);

// A running sum `start + t1 + t2 + ...` with exactly the results of add()
// (and of add(mul(a, b)) for add_product), kept natively while the terms
// allow: as a double once it is a float, as a 64-bit int while it and every
// term are exact ints, through the number protocol from the first term that
// is neither (or an int sum that would overflow). A scan over a book's
// records then makes no Python object per term.
class Sum {
public:
    explicit Sum(PyObject* start);
    explicit Sum(const pybind11::handle& start) : Sum(start.ptr()) {}

    void add(PyObject* term);
    void add(const pybind11::handle& term) { add(term.ptr()); }
    // add(term) for a term that exact_double() converts to `value` (a
    // reader that keeps both spares the look at the term).
    void add_exact(PyObject* term, double value) {
        if (kind_ != Kind::Float) return add(term);
        f_ += value;
        added_ = true;
    }
    void add_product(PyObject* a, PyObject* b);
    void add_product(const pybind11::handle& a, const pybind11::handle& b) { add_product(a.ptr(), b.ptr()); }

    // The sum as a Python value: the start object itself when no term was
    // added.
    pybind11::object result() const;

private:
    enum class Kind { Float, Int, Generic };
    void add_double(double term);  // a float term of an exact value
    void to_generic();

    Kind kind_ = Kind::Generic;
    bool added_ = false;
    double f_ = 0.0;
    long long i_ = 0;
    pybind11::object start_;
    pybind11::object generic_;
};

// The float NaN every record shares (records::nan_value) and a shared 0.0,
// both borrowed.
PyObject* nan();
PyObject* zero_float();

}  // namespace fxlink::records::numbers
