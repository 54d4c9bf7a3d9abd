#include "records/exchange_rules.h"

#include "records/keys/instruments.h"

namespace py = pybind11;

namespace fxlink::records {
namespace {

bool same_text(PyObject* value, PyObject* text) {
    if (value == text) return true;
    return PyUnicode_Check(value) && PyUnicode_Compare(value, text) == 0;
}

}  // namespace

bool in_shfe_group(PyObject* exchange_id) {
    return exchange_id != nullptr && (same_text(exchange_id, keys::SHFE) || same_text(exchange_id, keys::INE));
}

py::list shfe_group_ids() {
    py::list ids;
    ids.append(py::handle(keys::SHFE));
    ids.append(py::handle(keys::INE));
    return ids;
}

}  // namespace fxlink::records
