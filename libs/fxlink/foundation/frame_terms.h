// The polars terms that the frame forms of the books build their expressions
// from: columns, conditions, text lists and a frame's height. Call with the
// GIL; polars' errors raise pybind11::error_already_set.
#pragma once

#include <pybind11/pybind11.h>

#include <initializer_list>

namespace fxlink::frames {

// The polars module (imported once, at import).
pybind11::object polars();

// pl.col(name).
pybind11::object col(PyObject* name);
pybind11::object col(const char* name);
pybind11::object col(pybind11::handle name);

// pl.when(condition).
pybind11::object when(const pybind11::object& condition);

// a & b.
pybind11::object both(const pybind11::object& a, const pybind11::object& b);

// A list of the texts, for an `is_in`.
pybind11::list texts(std::initializer_list<const char*> items);

// frame.height.
Py_ssize_t height(const pybind11::object& frame);

}  // namespace fxlink::frames
