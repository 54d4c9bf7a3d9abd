/*
 * Decides whether one number is a whole multiple of another by integer arithmetic on printed
 * decimal digits, so that 0.3 counts as a multiple of 0.1 although their binary remainder is not
 * zero. Each operand is first turned into a coefficient and a power of ten; the two are brought to
 * a common exponent and divided as 128-bit integers. Whenever a step cannot represent its value or
 * settle the answer, it returns nothing, and the original Python objects go to the decimal module,
 * which also supplies the errors.
 */
#include "trader/orders/price_tick.h"

#include <cstdint>
#include <optional>

namespace py = pybind11;

namespace fxlink::trader::orders {
namespace {

using Wide = unsigned __int128;

// A finite decimal: coefficient × 10^exponent, the sign left out (it does
// not change whether the remainder is zero).
struct Decimal {
    // Below 10^18 when read from a float, at most 2^63 when read from an int.
    std::uint64_t coefficient = 0;
    // Minus the number of digits after the point, plus any printed exponent: 3500.25 is 350025
    // with exponent -2.
    int exponent = 0;
};

// The shortest decimal text of a finite double (repr), read back as digits.
std::optional<Decimal> from_double(double value) {
    if (!(value - value == 0.0)) return std::nullopt;  // inf or nan
    char* text = PyOS_double_to_string(value, 'r', 0, 0, nullptr);
    if (text == nullptr) {
        // The failure only means falling back to the decimal module, which must not start with an
        // exception pending.
        PyErr_Clear();
        return std::nullopt;
    }
    Decimal d;
    int digits = 0;
    bool fraction = false;
    const char* c = text;
    if (*c == '-') ++c;
    for (; (*c >= '0' && *c <= '9') || *c == '.'; ++c) {
        if (*c == '.') {
            fraction = true;
            continue;
        }
        // Eighteen digits keep the coefficient within 64 bits. Leading zeros are not counted, so
        // 0.0005 uses one digit.
        if (digits >= 18) {
            PyMem_Free(text);
            return std::nullopt;
        }
        d.coefficient = d.coefficient * 10 + static_cast<std::uint64_t>(*c - '0');
        if (d.coefficient != 0) ++digits;
        if (fraction) --d.exponent;
    }
    // The printed exponent adds to the one counted from the fraction: "1.5e+16" gives 15 with
    // exponent -1 + 16 = 15.
    if (*c == 'e') {
        ++c;
        const bool negative = *c == '-';
        if (*c == '-' || *c == '+') ++c;
        int e = 0;
        for (; *c >= '0' && *c <= '9'; ++c) e = e * 10 + (*c - '0');
        d.exponent += negative ? -e : e;
    }
    PyMem_Free(text);
    return d;
}

// A float or an int (not a bool, nor a subclass whose text may differ) as a
// decimal, when it fits the native form.
std::optional<Decimal> native_decimal(PyObject* value) {
    if (PyFloat_CheckExact(value)) return from_double(PyFloat_AS_DOUBLE(value));
    if (!PyLong_CheckExact(value)) return std::nullopt;
    int overflow = 0;
    const long long n = PyLong_AsLongLongAndOverflow(value, &overflow);
    // -1 is also a valid value, so it means failure only with an exception set.
    if (overflow != 0 || (n == -1 && PyErr_Occurred())) {
        PyErr_Clear();
        return std::nullopt;
    }
    Decimal d;
    // Adding one before negating keeps the smallest long long from overflowing.
    d.coefficient = n < 0 ? static_cast<std::uint64_t>(-(n + 1)) + 1 : static_cast<std::uint64_t>(n);
    return d;
}

// coefficient × 10^shift, unless it passes 10^36.
std::optional<Wide> scaled(std::uint64_t coefficient, int shift) {
    static const Wide limit = static_cast<Wide>(1000000000000000000ULL) * 1000000000000000000ULL;  // 10^36
    Wide v = coefficient;
    for (int i = 0; i < shift; ++i) {
        // Tested before multiplying, so v never exceeds 10^36 and cannot wrap round.
        if (v > limit / 10) return std::nullopt;
        v *= 10;
    }
    return v;
}

// The native answer, or nothing when the decimal module must give it (a
// zero divisor, or a quotient whose size decimal may refuse).
std::optional<bool> native_answer(const Decimal& dividend, const Decimal& divisor) {
    // Comes before the zero dividend test, so that 0 by 0 still raises the decimal module's error
    // instead of returning true.
    if (divisor.coefficient == 0) return std::nullopt;
    if (dividend.coefficient == 0) return true;
    // With the smaller exponent as common, both shifts are zero or positive. 3500 by 0.05 has
    // common exponent -2 and becomes 350000 by 5, remainder 0.
    const int common = dividend.exponent < divisor.exponent ? dividend.exponent : divisor.exponent;
    std::optional<Wide> a = scaled(dividend.coefficient, dividend.exponent - common);
    std::optional<Wide> b = scaled(divisor.coefficient, divisor.exponent - common);
    if (!a || !b) return std::nullopt;
    static const Wide quotient_limit = static_cast<Wide>(1000000000000000000ULL) * 1000000000ULL;  // 10^27
    // A quotient from 10^27 up has at least 28 digits, where decimal's precision starts to matter.
    if (*a / *b >= quotient_limit) return std::nullopt;
    return *a % *b == 0;
}

// The decimal module's answer, with its errors.
bool decimal_answer(PyObject* dividend, PyObject* divisor) {
    static PyObject* decimal_class = nullptr;
    if (decimal_class == nullptr) {
        py::object cls = py::module_::import("decimal").attr("Decimal");
        // The reference is deliberately kept for the life of the process, since the static pointer
        // owns it.
        decimal_class = cls.release().ptr();
    }
    auto as_decimal = [](PyObject* value) {
        py::object text = PyUnicode_Check(value) ? py::reinterpret_borrow<py::object>(value)
                                                 : py::reinterpret_steal<py::object>(PyObject_Str(value));
        if (!text) throw py::error_already_set();
        PyObject* d = PyObject_CallOneArg(decimal_class, text.ptr());
        if (d == nullptr) throw py::error_already_set();
        return py::reinterpret_steal<py::object>(d);
    };
    py::object a = as_decimal(dividend);
    py::object b = as_decimal(divisor);
    PyObject* remainder = PyNumber_Remainder(a.ptr(), b.ptr());
    if (remainder == nullptr) throw py::error_already_set();
    py::object r = py::reinterpret_steal<py::object>(remainder);
    py::int_ zero(0);
    // Numeric equality accepts a minus zero; a NaN remainder compares unequal and gives false.
    const int same = PyObject_RichCompareBool(r.ptr(), zero.ptr(), Py_EQ);
    if (same < 0) throw py::error_already_set();
    return same == 1;
}

}  // namespace

bool is_multiple_of_decimal(PyObject* dividend, PyObject* divisor) {
    std::optional<Decimal> a = native_decimal(dividend);
    std::optional<Decimal> b = a ? native_decimal(divisor) : std::nullopt;
    if (a && b) {
        if (std::optional<bool> answer = native_answer(*a, *b)) return *answer;
    }
    return decimal_answer(dividend, divisor);
}

namespace {

bool multiple_of_decimal(PyObject*, methods::Args a) { return is_multiple_of_decimal(a[0], a[1]); }

constexpr methods::Row kPriceTickRows[] = {
    {"is_multiple_of_decimal",
     methods::method<multiple_of_decimal>,
     {methods::arg("dividend"), methods::arg("divisor")},
     "Whether dividend is a whole multiple of divisor in exact decimal arithmetic (the price-tick test)."},
};

}  // namespace

extern const methods::Table price_tick_methods{kPriceTickRows};

}  // namespace fxlink::trader::orders
