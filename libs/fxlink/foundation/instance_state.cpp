/*
 * Wraps a native state pointer in a garbage-collected Python object, so that the state lives
 * exactly as long as that object. make_holder() takes ownership of the state together with its
 * hooks, the collector reaches the state's Python references through them, and state_in() gives
 * the pointer back after checking the type and name.
 */
#include "foundation/instance_state.h"

#include <cstring>

namespace fxlink::state {
namespace {

struct Holder {
    PyObject_HEAD
    void* state;
    // Only the pointer is stored, so the string must outlive the holder.
    const char* name;
    detail::Hooks hooks;
};

int holder_traverse(PyObject* self, visitproc visit, void* arg) {
    auto* h = reinterpret_cast<Holder*>(self);
    // Each instance owns a reference to its heap type, so the collector must count it.
    Py_VISIT(Py_TYPE(self));
    if (h->state != nullptr && h->hooks.traverse != nullptr) return h->hooks.traverse(h->state, visit, arg);
    return 0;
}

int holder_clear(PyObject* self) {
    auto* h = reinterpret_cast<Holder*>(self);
    // Drops the state's Python references but keeps the state itself; holder_dealloc() frees it
    // later.
    if (h->state != nullptr && h->hooks.clear != nullptr) h->hooks.clear(h->state);
    return 0;
}

void holder_dealloc(PyObject* self) {
    auto* h = reinterpret_cast<Holder*>(self);
    PyTypeObject* type = Py_TYPE(self);
    PyObject_GC_UnTrack(self);
    void* state = h->state;
    // Cleared before destroy runs, so that code reached from the destructor finds no state here
    // instead of a half-destroyed one.
    h->state = nullptr;
    if (state != nullptr) h->hooks.destroy(state);
    PyObject_GC_Del(self);
    Py_DECREF(type);  // an instance of a heap type holds a reference to its type
}

PyType_Slot holder_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(holder_dealloc)},
    {Py_tp_traverse, reinterpret_cast<void*>(holder_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(holder_clear)},
    {Py_tp_doc, const_cast<char*>("The native state of a session.")},
    {0, nullptr},
};

PyType_Spec holder_spec = {
    "fxlink.SessionState", sizeof(Holder), 0, Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC, holder_slots,
};

PyTypeObject* holder_type() {
    static PyTypeObject* type = nullptr;  // kept for the life of the process
    if (type == nullptr) type = reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&holder_spec));
    return type;
}

}  // namespace

PyObject* core_key() {
    static PyObject* key = PyUnicode_InternFromString("_fxcore");
    return key;
}

namespace detail {

PyObject* make_holder(void* state, const char* name, const Hooks& hooks) {
    PyTypeObject* type = holder_type();
    Holder* h = type == nullptr ? nullptr : PyObject_GC_New(Holder, type);
    if (h == nullptr) {
        hooks.destroy(state);
        return nullptr;
    }
    // PyObject_GC_New leaves these fields unset, so all are filled before tracking lets the
    // collector call holder_traverse().
    h->state = state;
    h->name = name;
    h->hooks = hooks;
    PyObject_GC_Track(reinterpret_cast<PyObject*>(h));
    return reinterpret_cast<PyObject*>(h);
}

void* state_in(PyObject* holder, const char* name) {
    PyTypeObject* type = holder_type();
    if (type == nullptr) return nullptr;
    if (Py_TYPE(holder) == type) {
        auto* h = reinterpret_cast<Holder*>(holder);
        // Names are compared by content, so equal strings at different addresses match.
        if (h->state != nullptr && std::strcmp(h->name, name) == 0) return h->state;
    }
    PyErr_Format(PyExc_TypeError, "_fxcore holds no %s", name);
    return nullptr;
}

}  // namespace detail
}  // namespace fxlink::state
