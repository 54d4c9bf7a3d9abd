#include "foundation/state_attributes.h"

#include <deque>

#include "foundation/class_registry.h"

namespace fxlink::attributes {
namespace {

std::deque<PyGetSetDef>& definitions() {
    static auto* defs = new std::deque<PyGetSetDef>();  // element addresses stay fixed
    return *defs;
}

}  // namespace

void add(pybind11::handle cls, const PyGetSetDef& def) {
    definitions().push_back(def);
    classes::add_native_getset(cls, &definitions().back());
}

int refuse_delete(PyObject* self, PyObject* value, const char* name) {
    if (value != nullptr) return 0;
    PyErr_Format(PyExc_AttributeError, "attribute '%s' of %s cannot be deleted", name, Py_TYPE(self)->tp_name);
    return -1;
}

}  // namespace fxlink::attributes
