// The terms the instrument catalogue and the option chains build their polars
// row conditions from, and the empty answer of a frame that lacks a column a
// condition names. Call with the GIL; polars' errors raise
// pybind11::error_already_set.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>
#include <pybind11/pybind11.h>

#include <initializer_list>

namespace fxlink::trader::combinations::terms {

// pl.col(name).
pybind11::object col(PyObject* name);

// expression == value, expression.is_in(values), a & b, a | b.
pybind11::object equal_to(const pybind11::object& expression, pybind11::handle value);
pybind11::object one_of(const pybind11::object& expression, const pybind11::list& values);
pybind11::object both(const pybind11::object& a, const pybind11::object& b);
pybind11::object either(const pybind11::object& a, const pybind11::object& b);

// A list of the given objects (borrowed, e.g. interned codes).
pybind11::list list_of(std::initializer_list<PyObject*> items);

// `value` is the text `word`, exactly.
bool is_word(PyObject* value, const char* word);

// Whether the frame has every column the expression names.
bool has_columns(const pybind11::object& frame, const pybind11::object& expression);

// The frame without rows, with its columns.
pybind11::object no_rows(const pybind11::object& frame);

}  // namespace fxlink::trader::combinations::terms
