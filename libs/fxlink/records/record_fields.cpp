#include "records/record_fields.h"

#include <pybind11/pybind11.h>
#include <structmember.h>

#include "foundation/cpython_private.h"
#include "foundation/host.h"
#include "records/deep_copy.h"

namespace py = pybind11;

namespace fxlink::records {
namespace {

// What a record class must share with the record base to be seen through:
// the `_data` slot and the base's item access and deep copy.
struct RecordBase {
    py::object data_slot;  // the member descriptor of `_data`
    py::object getitem;
    py::object setitem;
    py::object deepcopy;
    py::object update;  // may stay empty: the base then has no plain update
    py::object to_dict;
};

py::object held(PyObject* borrowed) { return py::reinterpret_borrow<py::object>(borrowed); }

PyObject* name(const char* text) { return PyUnicode_InternFromString(text); }

PyObject* data_name() {
    static PyObject* const n = name("_data");
    return n;
}

// The base, from the Account class's `_data` slot (defined by the record
// base); empty when the record classes have no such slot. Looked up once and
// kept until exit on purpose: it is never destroyed, so its references are
// never dropped after the interpreter has ended.
const RecordBase& record_base() {
    static const RecordBase& base = *[] {
        auto* b = new RecordBase();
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
        b->data_slot = held(slot);
        b->getitem = held(getitem);
        b->setitem = held(setitem);
        b->deepcopy = held(deepcopy);
        PyObject* update = cpython::find_in_type(defining, name("update"));
        PyObject* to_dict = cpython::find_in_type(defining, name("to_dict"));
        if (update != nullptr && to_dict != nullptr) {
            b->update = held(update);
            b->to_dict = held(to_dict);
        }
        return b;
    }();
    return base;
}

bool shares_base(PyTypeObject* type, const RecordBase& base) {
    static PyObject* const getitem = name("__getitem__");
    static PyObject* const setitem = name("__setitem__");
    static PyObject* const deepcopy = name("__deepcopy__");
    return base.data_slot && cpython::find_in_type(type, data_name()) == base.data_slot.ptr() &&
           cpython::find_in_type(type, getitem) == base.getitem.ptr() &&
           cpython::find_in_type(type, setitem) == base.setitem.ptr() &&
           cpython::find_in_type(type, deepcopy) == base.deepcopy.ptr() && type->tp_getattro == PyObject_GenericGetAttr;
}

PyObject** data_of(PyObject* record, const RecordBase& base) {
    const PyMemberDef* member = reinterpret_cast<PyMemberDescrObject*>(base.data_slot.ptr())->d_member;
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
    if (!base.update) return nullptr;
    static PyObject* const update = name("update");
    static PyObject* const to_dict = name("to_dict");
    PyTypeObject* type = Py_TYPE(record);
    if (cpython::find_in_type(type, update) != base.update.ptr() ||
        cpython::find_in_type(type, to_dict) != base.to_dict.ptr())
        return nullptr;
    return record_fields(record);
}

PyObject* record_deep_copy(PyObject* record) {
    PyObject* fields = PyDict_CheckExact(record) ? nullptr : record_fields(record);
    if (fields == nullptr) return deep_copy(record);
    auto copied = py::reinterpret_steal<py::object>(deep_copy(fields));
    if (!copied) return nullptr;
    // As the base's __deepcopy__: a bare instance of the class, its _data set.
    PyTypeObject* type = Py_TYPE(record);
    py::object result;
    {
        auto no_args = py::reinterpret_steal<py::object>(PyTuple_New(0));
        if (no_args) result = py::reinterpret_steal<py::object>(type->tp_new(type, no_args.ptr(), nullptr));
    }
    if (!result) return nullptr;
    PyObject* slot = record_base().data_slot.ptr();
    if (Py_TYPE(slot)->tp_descr_set(slot, result.ptr(), copied.ptr()) < 0) return nullptr;
    return result.release().ptr();
}

}  // namespace fxlink::records
