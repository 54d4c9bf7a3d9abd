#include "records/record_fields.h"

#include <structmember.h>

#include "foundation/cpython_private.h"
#include "foundation/host.h"
#include "records/deep_copy.h"

namespace fxlink::records {
namespace {

// What a record class must share with the record base to be seen through:
// the `_data` slot and the base's item access and deep copy.
struct RecordBase {
    PyObject* data_slot = nullptr;  // the member descriptor of `_data`
    PyObject* getitem = nullptr;
    PyObject* setitem = nullptr;
    PyObject* deepcopy = nullptr;
    PyObject* update = nullptr;  // may stay nullptr: the base then has no plain update
    PyObject* to_dict = nullptr;
};

PyObject* name(const char* text) { return PyUnicode_InternFromString(text); }

PyObject* data_name() {
    static PyObject* const n = name("_data");
    return n;
}

// The base, from the Account class's `_data` slot (defined by the record
// base); empty when the record classes have no such slot. Looked up once,
// never freed.
const RecordBase& record_base() {
    static const RecordBase base = [] {
        RecordBase b;
        auto* account = reinterpret_cast<PyTypeObject*>(host().Account.ptr());
        if (account == nullptr || !PyType_Check(reinterpret_cast<PyObject*>(account))) return b;
        PyObject* slot = cpython::find_in_type(account, data_name());
        if (slot == nullptr || !Py_IS_TYPE(slot, &PyMemberDescr_Type)) return b;
        auto* defining = reinterpret_cast<PyMemberDescrObject*>(slot)->d_common.d_type;
        const PyMemberDef* member = reinterpret_cast<PyMemberDescrObject*>(slot)->d_member;
        if (member->type != T_OBJECT_EX) return b;
        PyObject* getitem = cpython::find_in_type(defining, name("__getitem__"));
        PyObject* setitem = cpython::find_in_type(defining, name("__setitem__"));
        PyObject* deepcopy = cpython::find_in_type(defining, name("__deepcopy__"));
        if (getitem == nullptr || setitem == nullptr || deepcopy == nullptr) return b;
        for (PyObject* kept : {slot, getitem, setitem, deepcopy}) Py_INCREF(kept);
        b = {slot, getitem, setitem, deepcopy};
        PyObject* update = cpython::find_in_type(defining, name("update"));
        PyObject* to_dict = cpython::find_in_type(defining, name("to_dict"));
        if (update != nullptr && to_dict != nullptr) {
            Py_INCREF(update);
            Py_INCREF(to_dict);
            b.update = update;
            b.to_dict = to_dict;
        }
        return b;
    }();
    return base;
}

bool shares_base(PyTypeObject* type, const RecordBase& base) {
    static PyObject* const getitem = name("__getitem__");
    static PyObject* const setitem = name("__setitem__");
    static PyObject* const deepcopy = name("__deepcopy__");
    return base.data_slot != nullptr && cpython::find_in_type(type, data_name()) == base.data_slot &&
           cpython::find_in_type(type, getitem) == base.getitem &&
           cpython::find_in_type(type, setitem) == base.setitem &&
           cpython::find_in_type(type, deepcopy) == base.deepcopy && type->tp_getattro == PyObject_GenericGetAttr;
}

PyObject** data_of(PyObject* record, const RecordBase& base) {
    const PyMemberDef* member = reinterpret_cast<PyMemberDescrObject*>(base.data_slot)->d_member;
    return reinterpret_cast<PyObject**>(reinterpret_cast<char*>(record) + member->offset);
}

}  // namespace

PyObject* record_fields(PyObject* record) {
    if (PyDict_CheckExact(record)) return record;
    const RecordBase& base = record_base();
    if (!shares_base(Py_TYPE(record), base)) return nullptr;
    PyObject* data = *data_of(record, base);
    return data != nullptr && PyDict_CheckExact(data) ? data : nullptr;
}

PyObject* plain_record_fields(PyObject* record) {
    if (PyDict_CheckExact(record)) return nullptr;
    const RecordBase& base = record_base();
    if (base.update == nullptr) return nullptr;
    static PyObject* const update = name("update");
    static PyObject* const to_dict = name("to_dict");
    PyTypeObject* type = Py_TYPE(record);
    if (cpython::find_in_type(type, update) != base.update || cpython::find_in_type(type, to_dict) != base.to_dict)
        return nullptr;
    return record_fields(record);
}

PyObject* record_deep_copy(PyObject* record) {
    PyObject* fields = PyDict_CheckExact(record) ? nullptr : record_fields(record);
    if (fields == nullptr) return deep_copy(record);
    PyObject* copied = deep_copy(fields);
    if (copied == nullptr) return nullptr;
    // As the base's __deepcopy__: a bare instance of the class, its _data set.
    PyTypeObject* type = Py_TYPE(record);
    PyObject* no_args = PyTuple_New(0);
    PyObject* result = no_args == nullptr ? nullptr : type->tp_new(type, no_args, nullptr);
    Py_XDECREF(no_args);
    if (result == nullptr) {
        Py_DECREF(copied);
        return nullptr;
    }
    PyObject* slot = record_base().data_slot;
    if (Py_TYPE(slot)->tp_descr_set(slot, result, copied) < 0) {
        Py_DECREF(copied);
        Py_DECREF(result);
        return nullptr;
    }
    Py_DECREF(copied);
    return result;
}

}  // namespace fxlink::records
