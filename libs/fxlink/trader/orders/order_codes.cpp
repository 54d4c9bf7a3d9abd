/*
 * Reduces a Python value to its single character, with 0 standing for anything that is not a
 * one-character text, and compares that number with the codes, so no test runs Python code.
 */
#include "trader/orders/order_codes.h"

#include <string_view>

namespace fxlink::trader::orders {
namespace {

// The one character of a one-character text, else 0.
Py_UCS4 only_char(PyObject* value) {
    if (value == nullptr || !PyUnicode_Check(value) || PyUnicode_GET_LENGTH(value) != 1) return 0;
    return PyUnicode_READ_CHAR(value, 0);
}

bool is_one_of(PyObject* value, std::string_view codes) {
    const Py_UCS4 c = only_char(value);
    // The bound comes before the cast, which could otherwise cut a wide character down to a code:
    // U+0131 would become 0x31, the character "1".
    return c != 0 && c < 128 && codes.find(static_cast<char>(c)) != std::string_view::npos;
}

}  // namespace

bool is_code(PyObject* value, char code) { return only_char(value) == static_cast<Py_UCS4>(code); }

bool is_alive_status(PyObject* status) { return is_one_of(status, "13a"); }

bool is_finished_status(PyObject* status) { return is_one_of(status, "0245"); }

bool ended_with_volume_left(PyObject* status) { return is_one_of(status, "245"); }

}  // namespace fxlink::trader::orders
