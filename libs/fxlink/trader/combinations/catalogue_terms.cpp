/*
 * Small helpers that build polars filter expressions from C++ and test frames and values. The
 * expression builders evaluate nothing; their results combine through both and either until a
 * frame applies them.
 */
#include "trader/combinations/catalogue_terms.h"

#include "foundation/host.h"

namespace py = pybind11;

namespace fxlink::trader::combinations::terms {

py::object col(PyObject* name) { return host().polars.attr("col")(py::handle(name)); }

// Calls the Python method by name because the result must be another expression, not a C++ bool.
py::object equal_to(const py::object& expression, py::handle value) { return expression.attr("__eq__")(value); }

py::object one_of(const py::object& expression, const py::list& values) { return expression.attr("is_in")(values); }

py::object both(const py::object& a, const py::object& b) { return a.attr("__and__")(b); }

py::object either(const py::object& a, const py::object& b) { return a.attr("__or__")(b); }

py::list list_of(std::initializer_list<PyObject*> items) {
    py::list out;
    for (PyObject* item : items) out.append(item);
    return out;
}

// Null and non-string values give false, so callers need no check beforehand.
bool is_word(PyObject* value, const char* word) {
    return value != nullptr && PyUnicode_Check(value) && PyUnicode_CompareWithASCIIString(value, word) == 0;
}

bool has_columns(const py::object& frame, const py::object& expression) {
    py::list columns = frame.attr("columns");
    // An expression that names no column passes for any frame.
    for (py::handle name : expression.attr("meta").attr("root_names")())
        if (!columns.contains(name)) return false;
    return true;
}

// Keeps the column names and types while dropping the rows.
py::object no_rows(const py::object& frame) { return frame.attr("clear")(); }

}  // namespace fxlink::trader::combinations::terms
