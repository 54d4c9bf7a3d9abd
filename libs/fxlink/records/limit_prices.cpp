#include "records/limit_prices.h"

#include <pybind11/pybind11.h>

#include "records/keys.h"
#include "records/python_numbers.h"

namespace py = pybind11;

namespace fxlink::records {
namespace {

py::object item(PyObject* quote, PyObject* key) {
    PyObject* value = PyObject_GetItem(quote, key);
    if (value == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(value);
}

}  // namespace

bool within_limit_prices(PyObject* quote, PyObject* price) {
    if (!numbers::less_equal(item(quote, keys::LowerLimitPrice).ptr(), price)) return false;
    return numbers::less_equal(price, item(quote, keys::UpperLimitPrice).ptr());
}

}  // namespace fxlink::records
