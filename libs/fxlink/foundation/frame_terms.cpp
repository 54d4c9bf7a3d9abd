/*
 * Builds polars expressions by calling the Python module that host() holds, so each term is an
 * ordinary Python object.
 */
#include "foundation/frame_terms.h"

#include "foundation/host.h"

namespace py = pybind11;

namespace fxlink::frames {

py::object polars() { return host().polars; }

py::object col(PyObject* name) { return host().polars.attr("col")(py::handle(name)); }
py::object col(const char* name) { return host().polars.attr("col")(name); }
py::object col(py::handle name) { return host().polars.attr("col")(name); }

py::object when(const py::object& condition) { return host().polars.attr("when")(condition); }

// Calls a's method by name, so b's reflected __rand__ is not tried as the & operator would.
py::object both(const py::object& a, const py::object& b) { return a.attr("__and__")(b); }

py::list texts(std::initializer_list<const char*> items) {
    py::list out;
    for (const char* t : items) out.append(py::str(t));
    return out;
}

Py_ssize_t height(const py::object& frame) { return frame.attr("height").cast<Py_ssize_t>(); }

}  // namespace fxlink::frames
