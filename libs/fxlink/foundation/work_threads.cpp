/*
 * Makes WorkThreads for a session's methods, differing in how long the thread's target keeps the
 * session alive. A bound method holds it as long as the target exists; a BodyCall, a small
 * garbage-collected Python type defined here, gives its reference up when called. All variants
 * meet in make_thread, and threads come back unstarted, to be started by start_listed or by the
 * caller.
 */
#include "foundation/work_threads.h"

#include <new>
#include <utility>

#include "foundation/host.h"
#include "foundation/owned.h"

namespace py = pybind11;

namespace fxlink::workers {
namespace {

// A worker's target that calls owner.<name>() once, giving up its reference
// to the owner as the call begins.
struct BodyCall {
    // Must stay first, since the casts between PyObject* and BodyCall* rely on it.
    PyObject_HEAD
    py::object owner;  // until the call
    // Outlives the call, for __name__ and for the error a second call raises.
    py::object name;
};

PyObject* body_call(PyObject* callable, PyObject*, PyObject*) {
    auto* self = reinterpret_cast<BodyCall*>(callable);
    // An empty owner marks a call already made, or an object the collector has cleared.
    if (!self->owner) {
        PyErr_Format(PyExc_RuntimeError, "worker body %U has already run", self->name.ptr());
        return nullptr;
    }
    // This call holds the owner now, across the body's waits (which release
    // the GIL).
    Owned owner = Owned::of(std::move(self->owner));
    PyObject* result = PyObject_CallMethodNoArgs(owner.get(), self->name.ptr());
    owner.reset();
    return result;
}

int body_traverse(PyObject* callable, visitproc visit, void* arg) {
    auto* self = reinterpret_cast<BodyCall*>(callable);
    // The session holds its worker and the worker's target holds the session; visiting the owner
    // lets the collector see that cycle. Py_VISIT skips it once empty. The name is a str and
    // cannot be part of a cycle.
    Py_VISIT(self->owner.ptr());
    Py_VISIT(Py_TYPE(callable));
    return 0;
}

int body_clear(PyObject* callable) {
    reinterpret_cast<BodyCall*>(callable)->owner = py::object();
    return 0;
}

void body_dealloc(PyObject* callable) {
    // Untracked before anything is taken apart, so a collection triggered by dropping the owner
    // does not traverse a half-destroyed object.
    PyObject_GC_UnTrack(callable);
    body_clear(callable);
    auto* self = reinterpret_cast<BodyCall*>(callable);
    self->name = py::object();
    self->~BodyCall();
    // Read before tp_free, after which the object's memory may no longer be touched.
    PyTypeObject* type = Py_TYPE(callable);
    type->tp_free(callable);
    Py_DECREF(type);  // an instance of a heap type holds a reference to its type
}

// The getter returns a new reference through the C-API.
PyObject* body_name(PyObject* callable, void*) { return Py_NewRef(reinterpret_cast<BodyCall*>(callable)->name.ptr()); }

PyGetSetDef body_getset[] = {
    {"__name__", body_name, nullptr, "The name of the body it runs.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot body_slots[] = {
    {Py_tp_call, reinterpret_cast<void*>(body_call)},
    {Py_tp_traverse, reinterpret_cast<void*>(body_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(body_clear)},
    {Py_tp_dealloc, reinterpret_cast<void*>(body_dealloc)},
    {Py_tp_getset, body_getset},
    {0, nullptr},
};

PyType_Spec body_spec = {"fxlink.WorkerBody", sizeof(BodyCall), 0, Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC, body_slots};

py::object body_of(PyObject* self, const char* body) {
    static PyObject* const type = PyType_FromSpec(&body_spec);  // kept for the life of the process
    if (type == nullptr) throw py::error_already_set();
    py::str name(body);
    auto* call = PyObject_GC_New(BodyCall, reinterpret_cast<PyTypeObject*>(type));
    if (call == nullptr) throw py::error_already_set();
    // The allocation leaves these members unconstructed, so they are built in place; assigning
    // would release whatever garbage they held.
    new (&call->owner) py::object(py::reinterpret_borrow<py::object>(self));
    new (&call->name) py::object(std::move(name));
    // Tracked only now that both members exist, because the collector may call body_traverse from
    // here on.
    PyObject_GC_Track(call);
    return py::reinterpret_steal<py::object>(reinterpret_cast<PyObject*>(call));
}

py::object make_thread(py::object target, py::handle exception_queue, const char* prefix) {
    py::dict kwargs;
    kwargs["target"] = std::move(target);
    kwargs["args"] = py::tuple();
    kwargs["kwargs"] = py::dict();
    // Optional arguments are left out, not passed as None, so WorkThread's own defaults apply.
    if (exception_queue) kwargs["exception_queue"] = exception_queue;
    if (prefix != nullptr) kwargs["name_prefix"] = prefix;
    return host().WorkThread(**kwargs);
}

}  // namespace

py::object work_thread(PyObject* self, const char* body, py::handle exception_queue, const char* prefix) {
    // The method is looked up here, so a wrong name raises at once; with releasing_work_thread it
    // shows only when the body runs.
    return make_thread(py::handle(self).attr(body), exception_queue, prefix);
}

py::object releasing_work_thread(PyObject* self, const char* body, py::handle exception_queue, const char* prefix) {
    return make_thread(body_of(self, body), exception_queue, prefix);
}

py::object work_thread_for(py::object target, py::handle exception_queue, const char* prefix) {
    return make_thread(std::move(target), exception_queue, prefix);
}

void start_listed(py::object& slot, py::object thread, py::list& threads) {
    slot = std::move(thread);
    // If start() throws, the thread stays in both the slot and the list.
    threads.append(slot);
    slot.attr("start")();
}

}  // namespace fxlink::workers
