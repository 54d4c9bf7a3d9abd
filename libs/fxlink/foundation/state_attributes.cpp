/*
 * Registers the descriptors that the header's templates describe, and holds their shared checks,
 * which set a Python error and return the failure value the descriptor hands on.
 */
#include "foundation/state_attributes.h"

#include <deque>

#include "foundation/class_registry.h"

namespace fxlink::attributes {

void add_getset(pybind11::handle cls, const PyGetSetDef& def) {
    // Deliberately never freed, since a descriptor keeps pointing at its definition.
    static auto* defs = new std::deque<PyGetSetDef>();  // element addresses stay fixed
    defs->push_back(def);
    classes::add_native_getset(cls, &defs->back());
}

int refuse_delete(PyObject* self, PyObject* value, const char* name) {
    if (value != nullptr) return 0;
    PyErr_Format(PyExc_AttributeError, "attribute '%s' of %.100s cannot be deleted", name, Py_TYPE(self)->tp_name);
    return -1;
}

PyObject* missing(PyObject* self, const char* name) {
    PyErr_Format(PyExc_AttributeError, "'%.100s' object has no attribute '%s'", Py_TYPE(self)->tp_name, name);
    return nullptr;
}

int integer_value(PyObject* value, const char* name, long long* out) {
    if (!PyLong_Check(value)) {
        PyErr_Format(PyExc_TypeError, "%s takes an integer, not %.100s", name, Py_TYPE(value)->tp_name);
        return -1;
    }
    *out = PyLong_AsLongLong(value);
    // -1 is also a valid value, so only a pending error, as for an integer beyond long long, means
    // failure.
    return *out == -1 && PyErr_Occurred() ? -1 : 0;
}

}  // namespace fxlink::attributes
