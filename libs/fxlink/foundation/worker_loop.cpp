/*
 * Calls a channel's Python get and put by method name, reporting through C-API return values;
 * names are interned once and kept.
 */
#include "foundation/worker_loop.h"

#include "foundation/host.h"

namespace fxlink::workers {
namespace {

PyObject* get_name() {
    static PyObject* name = PyUnicode_InternFromString("get");
    return name;
}

PyObject* put_name() {
    static PyObject* name = PyUnicode_InternFromString("put");
    return name;
}

}  // namespace

int put(PyObject* channel, PyObject* item) {
    auto result = pybind11::reinterpret_steal<pybind11::object>(PyObject_CallMethodOneArg(channel, put_name(), item));
    return result ? 0 : -1;
}

PyObject* take(PyObject* channel) { return PyObject_CallMethodNoArgs(channel, get_name()); }

// Null has two meanings: with no error pending the time ran out, otherwise the call failed.
PyObject* take_within(PyObject* channel, double seconds) {
    PyObject* number = PyFloat_FromDouble(seconds);
    if (number == nullptr) return nullptr;
    Owned timeout = Owned::steal(number);  // held across the wait, which releases the GIL
    // These are the receiver, then get's block and timeout, by position.
    PyObject* args[] = {channel, Py_True, timeout.get()};
    PyObject* item = PyObject_VectorcallMethod(get_name(), args, 3, nullptr);
    timeout.reset();
    if (item == nullptr && PyErr_ExceptionMatches(host().queue_Empty.ptr())) PyErr_Clear();
    return item;
}

void release(std::deque<PyObject*>& items) {
    // Needs the GIL, as a last reference may run a destructor.
    for (PyObject* item : items) Py_DECREF(item);  // the items are the caller's plain references
    items.clear();
}

}  // namespace fxlink::workers
