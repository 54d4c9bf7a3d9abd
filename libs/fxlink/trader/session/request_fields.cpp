/*
 * Wraps the Python object calls that the request builder and the fill functions are made of,
 * turning error returns into a C++ exception that carries the Python error. The copy functions
 * read from the context's kw and write to its structure; they differ in what happens when the key
 * is absent or its value tests false.
 */
#include "trader/session/request_fields.h"

#include "foundation/host.h"
#include "foundation/values.h"
#include "records/keys/common.h"

namespace py = pybind11;

namespace fxlink::trader {

bool has_key(PyObject* record, PyObject* key) {
    int rc = PySequence_Contains(record, key);
    if (rc < 0) throw py::error_already_set();
    return rc == 1;
}

bool flag_set(PyObject* record, PyObject* key) {
    if (!has_key(record, key)) return false;
    py::object value = required(record, key);
    int truth = PyObject_IsTrue(value.ptr());
    if (truth < 0) throw py::error_already_set();
    return truth == 1;
}

py::object required(PyObject* record, PyObject* key) { return values::item(record, key); }

void set_key(PyObject* record, PyObject* key, PyObject* value) {
    if (PyObject_SetItem(record, key, value) < 0) throw py::error_already_set();
}

void set_field(PyObject* structure, PyObject* field, PyObject* value) {
    if (PyObject_SetAttr(structure, field, value) < 0) throw py::error_already_set();
}

void copy_required(RequestContext& c, PyObject* key) { set_field(c.structure, key, required(c.kw, key).ptr()); }

void copy_required_as(RequestContext& c, PyObject* key, PyObject* field) {
    set_field(c.structure, field, required(c.kw, key).ptr());
}

void copy_if_present(RequestContext& c, PyObject* key) {
    if (has_key(c.kw, key)) copy_required(c, key);
}

// Skips a value that tests false, such as None or an empty string, so the field keeps what the new
// structure came with.
void copy_if_non_empty(RequestContext& c, PyObject* key) {
    if (!has_key(c.kw, key)) return;
    py::object value = required(c.kw, key);
    int truth = PyObject_IsTrue(value.ptr());
    if (truth < 0) throw py::error_already_set();
    if (truth) set_field(c.structure, key, value.ptr());
}

// Only presence counts: a key with an empty value is copied and does not give way to the fallback.
void copy_or_default(RequestContext& c, PyObject* key, PyObject* fallback) {
    if (has_key(c.kw, key))
        copy_required(c, key);
    else
        set_field(c.structure, key, fallback);
}

void set_account_pair(RequestContext& c) {
    set_field(c.structure, keys::BrokerID, c.st.BrokerID.ptr());
    set_field(c.structure, keys::InvestorID, c.st.UserID.ptr());
}

py::object code_of(PyObject* table, PyObject* word) { return required(table, word); }

// Returns a borrowed reference that the slot owns. A failed lookup leaves the slot null, so the
// next call tries again.
PyObject* binding_name(PyObject*& slot, const char* name) {
    if (slot == nullptr) {
        PyObject* value = PyObject_GetAttrString(host().tdapi.ptr(), name);
        if (value == nullptr) throw py::error_already_set();
        slot = value;  // kept for the life of the process
    }
    return slot;
}

}  // namespace fxlink::trader
