/*
 * Builds a polars condition that compares one column with a value converted to that column's type.
 * auto_cast_filter takes the type from the frame's schema, tries the cast, then picks the
 * comparison method for the operator. It selects no rows itself: the caller applies the returned
 * expression. A failed conversion ends in a condition that matches nothing, whereas an unknown
 * operator raises.
 */
#include "trader/positions/frame_filter.h"

#include <string>

#include "foundation/host.h"

namespace py = pybind11;

namespace fxlink::trader::positions {
namespace {

py::object always_false() { return host().polars.attr("lit")(py::bool_(false)); }

PyObject* filter_with_auto_cast(PyObject*, methods::Args a) {
    auto arg = [&](int i) { return py::reinterpret_borrow<py::object>(a[i]); };
    // release() passes the reference to the interpreter; otherwise the temporary would drop it on
    // return.
    return auto_cast_filter(arg(0), arg(1), arg(2), arg(3)).release().ptr();
}

constexpr methods::Row kFrameFilterRows[] = {
    {"filter_with_auto_cast",
     methods::method<filter_with_auto_cast>,
     {methods::arg("df"), methods::arg("col_name"), methods::arg("value"), methods::opt("operator", "==")},
     "filter_with_auto_cast(df, col_name, value, operator='=='): a row predicate comparing the column with the value "
     "cast to the column's type."},
};

}  // namespace

py::object auto_cast_filter(const py::object& frame, const py::object& column, const py::object& value,
                            const py::object& op) {
    // This comes before the column and operator are looked at, so on an empty frame neither a
    // missing column nor an unknown operator raises.
    if (frame.attr("height").cast<Py_ssize_t>() == 0) return always_false();
    py::object pl = host().polars;
    py::object column_type = frame.attr("schema")[column];
    py::object cast_value;
    try {
        cast_value = pl.attr("lit")(value).attr("cast")(column_type);
        // polars casts a literal only when it is evaluated: evaluate it once
        // here, so that a value the type cannot hold is found now and not
        // where the condition is applied.
        pl.attr("select")(cast_value);
    } catch (py::error_already_set& e) {
        // KeyboardInterrupt and other exceptions outside Exception pass through. Of the rest, just
        // the two cast errors print a warning, but all of them give the always-false condition.
        if (!e.matches(PyExc_Exception)) throw;
        py::object errors = pl.attr("exceptions");
        // A strict cast reports ComputeError, or InvalidOperationError in
        // later polars releases.
        if (e.matches(errors.attr("ComputeError")) || e.matches(errors.attr("InvalidOperationError"))) {
            const std::string text = "警告：值 " + py::str(value).cast<std::string>() + " 无法转换为 " +
                                     py::str(column_type).cast<std::string>() + " 类型，返回空结果";
            host().print(py::str(text));
        }
        return always_false();
    }
    py::object c = pl.attr("col")(column);
    static const char* const operators[][2] = {{"==", "__eq__"}, {"!=", "__ne__"}, {">", "__gt__"},
                                               {"<", "__lt__"},  {">=", "__ge__"}, {"<=", "__le__"}};
    // For an Int64 column, value "12" and operator ">=", the result is the column's __ge__ with
    // the literal cast to 12.
    for (const auto& [text, method] : operators) {
        const int same = PyObject_RichCompareBool(op.ptr(), py::str(text).ptr(), Py_EQ);
        if (same < 0) throw py::error_already_set();
        if (same == 1) return c.attr(method)(cast_value);
    }
    const std::string message = "不支持的运算符：" + py::str(op).cast<std::string>();
    // Reached only after a successful cast, so a value that cannot be cast gives the always-false
    // condition even with an unknown operator.
    PyErr_SetString(PyExc_ValueError, message.c_str());
    throw py::error_already_set();
}

extern const methods::Table frame_filter_methods{kFrameFilterRows};

}  // namespace fxlink::trader::positions
