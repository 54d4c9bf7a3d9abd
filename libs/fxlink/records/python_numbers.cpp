/*
 * Computes on Python numbers in C doubles or 64-bit ints where that gives Python's own result, and
 * hands the rest to the interpreter. exact_double is the gate: it admits floats and ints a double
 * holds exactly, and float_pair adds that one operand must be a float. Sum applies the same rules
 * to a running total whose state moves from Int to Float or Generic, or from Float to Generic, and
 * never back. Failures of the interpreter leave as error_already_set.
 */
#include "records/python_numbers.h"

#include <cmath>

#include "records/empty_levels.h"

namespace py = pybind11;

namespace fxlink::records::numbers {
namespace {

constexpr long long kExactInt = 9007199254740992LL;  // 2**53

py::object owned_result(PyObject* result) {
    if (result == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(result);
}

py::object make_float(double value) { return owned_result(PyFloat_FromDouble(value)); }

// Both as doubles when Python's operator would compute in floats: one of
// them a float, the other a float or an int that converts exactly.
bool float_pair(PyObject* a, PyObject* b, double& x, double& y) {
    // Two ints are turned away even if both convert exactly, because their result must stay an
    // int: 2 + 3 is 5, not 5.0.
    if (!is_float(a) && !is_float(b)) return false;
    return exact_double(a, x) && exact_double(b, y);
}

// Unlike arithmetic, a comparison of two exact ints may run on doubles, since its answer is a bool
// whichever type is compared.
bool compare_numbers(PyObject* a, PyObject* b, int op) {
    double x, y;
    if (exact_double(a, x) && exact_double(b, y)) {
        switch (op) {
            case Py_LE:
                return x <= y;
            case Py_LT:
                return x < y;
            case Py_EQ:
                return x == y;
            default:
                break;
        }
    }
    int t;
    {
        // PyObject_RichCompareBool would call an object equal to itself without asking it. A
        // Decimal NaN would then pass the self-comparison in unusable_price.
        auto result = py::reinterpret_steal<py::object>(PyObject_RichCompare(a, b, op));
        if (!result) throw py::error_already_set();
        t = PyObject_IsTrue(result.ptr());
    }
    if (t < 0) throw py::error_already_set();
    return t == 1;
}

}  // namespace

bool exact_double(PyObject* value, double& out) {
    if (PyFloat_Check(value)) {
        out = PyFloat_AS_DOUBLE(value);
        return true;
    }
    // A bool is an int subclass in Python, so it has to be excluded by name. `out` is written only
    // when the function returns true.
    if (!PyLong_Check(value) || PyBool_Check(value)) return false;
    int overflow = 0;
    const long long v = PyLong_AsLongLongAndOverflow(value, &overflow);
    // -1 is a valid value as well as the error mark; only a pending exception tells them apart. An
    // int too large for 64 bits sets `overflow` instead and is refused below.
    if (v == -1 && PyErr_Occurred()) {
        PyErr_Clear();
        return false;
    }
    // The bound is tested on the int: 2**53 + 1 would round to 2**53 first.
    if (overflow != 0 || v > kExactInt || v < -kExactInt) return false;
    out = static_cast<double>(v);
    return true;
}

// 0.5 + 2 is computed natively as 2.5, while 1 + 2 goes to the interpreter and stays the int 3.
py::object add(PyObject* a, PyObject* b) {
    double x, y;
    if (float_pair(a, b, x, y)) return make_float(x + y);
    return owned_result(PyNumber_Add(a, b));
}

py::object sub(PyObject* a, PyObject* b) {
    double x, y;
    if (float_pair(a, b, x, y)) return make_float(x - y);
    return owned_result(PyNumber_Subtract(a, b));
}

py::object mul(PyObject* a, PyObject* b) {
    double x, y;
    if (float_pair(a, b, x, y)) return make_float(x * y);
    return owned_result(PyNumber_Multiply(a, b));
}

// float_pair is not needed here, as true division of two ints gives a float anyway: 7 / 2 is 3.5.
py::object div(PyObject* a, PyObject* b) {
    double x, y;
    // Ints that convert exactly divide as Python's correctly rounded int
    // division does; a zero divisor raises through the protocol.
    if (exact_double(a, x) && exact_double(b, y) && y != 0.0) return make_float(x / y);
    return owned_result(PyNumber_TrueDivide(a, b));
}

// The exact type checks leave bools, subclasses and ints beyond 64 bits in the initial Generic
// kind, where the start object itself is kept.
Sum::Sum(PyObject* start) : start_(py::reinterpret_borrow<py::object>(start)) {
    int overflow = 0;
    if (PyFloat_CheckExact(start)) {
        kind_ = Kind::Float;
        f_ = PyFloat_AS_DOUBLE(start);
    } else if (PyLong_CheckExact(start)) {
        const long long v = PyLong_AsLongLongAndOverflow(start, &overflow);
        if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
        if (overflow == 0) {
            kind_ = Kind::Int;
            i_ = v;
        }
    }
    if (kind_ == Kind::Generic) generic_ = start_;
}

void Sum::to_generic() {
    if (kind_ == Kind::Generic) return;
    // Before any term the start object is reused, otherwise the native total is made into an
    // object. `kind_` changes only afterwards: the expression reads it, and if making the object
    // throws, the native sum is still intact.
    generic_ = !added_ ? start_ : kind_ == Kind::Float ? make_float(f_) : owned_result(PyLong_FromLongLong(i_));
    kind_ = Kind::Generic;
}

// add() of a float object of value `term`: what float_pair() lets through.
void Sum::add_double(double term) {
    // An int sum turns into a float at its first float term: 2 plus 1.5 becomes 2.0, then 3.5.
    // Above 2**53 the conversion could round, so the interpreter does that addition.
    if (kind_ == Kind::Int) {
        if (i_ > kExactInt || i_ < -kExactInt) {
            to_generic();
        } else {
            kind_ = Kind::Float;
            f_ = static_cast<double>(i_);
        }
    }
    if (kind_ == Kind::Float)
        f_ += term;
    else
        generic_ = numbers::add(generic_.ptr(), make_float(term).ptr());
    added_ = true;
}

void Sum::add(PyObject* term) {
    double t;
    switch (kind_) {
        case Kind::Float:
            // A float sum and any term that converts exactly: as add() computes.
            if (exact_double(term, t)) {
                f_ += t;
                added_ = true;
                return;
            }
            break;
        case Kind::Int:
            // A float term with an int sum beyond 2**53 fails this test and the next, and ends in
            // the generic path below.
            if (PyFloat_Check(term) && i_ <= kExactInt && i_ >= -kExactInt) {
                add_double(PyFloat_AS_DOUBLE(term));
                return;
            }
            if (PyLong_CheckExact(term)) {
                int overflow = 0;
                const long long v = PyLong_AsLongLongAndOverflow(term, &overflow);
                if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
                long long sum;
                // The result goes to a separate variable, so on overflow `i_` still holds the old
                // total for to_generic(): 9223372036854775807 + 1 is then added as Python ints.
                if (overflow == 0 && !__builtin_add_overflow(i_, v, &sum)) {
                    i_ = sum;
                    added_ = true;
                    return;
                }
            }
            break;
        case Kind::Generic:
            break;
    }
    // Reached by terms the native kinds cannot take, such as a Decimal or a bool. Later terms all
    // come this way too.
    to_generic();
    generic_ = numbers::add(generic_.ptr(), term);
    added_ = true;
}

// 2.0 * 3 adds 6.0 without making an object; 2 * 3 goes through mul() and keeps an int sum an int.
void Sum::add_product(PyObject* a, PyObject* b) {
    double x, y;
    if (float_pair(a, b, x, y)) {
        add_double(x * y);  // mul() makes the float x * y
        return;
    }
    add(numbers::mul(a, b).ptr());
}

// Changes nothing, so it can be called between terms. The `added_` test hands back the very start
// object, even one of a type the native kinds would not reproduce.
py::object Sum::result() const {
    if (!added_) return start_;
    switch (kind_) {
        case Kind::Float:
            return make_float(f_);
        case Kind::Int:
            return owned_result(PyLong_FromLongLong(i_));
        case Kind::Generic:
            break;
    }
    return generic_;
}

bool less_equal(PyObject* a, PyObject* b) { return compare_numbers(a, b, Py_LE); }
bool less(PyObject* a, PyObject* b) { return compare_numbers(a, b, Py_LT); }
bool equal(PyObject* a, PyObject* b) { return compare_numbers(a, b, Py_EQ); }

bool truth(PyObject* value) {
    const int t = PyObject_IsTrue(value);
    if (t < 0) throw py::error_already_set();
    return t == 1;
}

PyObject* nan() { return nan_value(); }

PyObject* zero_float() {
    static PyObject* zero = PyFloat_FromDouble(0.0);  // kept for the life of the process
    return zero;
}

// Takes what PyFloat_AsDouble accepts, so a text such as "1.5" raises TypeError although Python's
// float() would parse it.
double double_item(PyObject* mapping, PyObject* key) {
    double number;
    {
        auto value = py::reinterpret_steal<py::object>(PyObject_GetItem(mapping, key));
        if (!value) throw py::error_already_set();
        number = PyFloat_AsDouble(value.ptr());
    }
    // -1.0 may be a real value; it is an error only with an exception pending.
    if (number == -1.0 && PyErr_Occurred()) throw py::error_already_set();
    return number;
}

}  // namespace fxlink::records::numbers
