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
    PyObject* result = PyObject_CallMethodOneArg(channel, put_name(), item);
    if (result == nullptr) return -1;
    Py_DECREF(result);
    return 0;
}

PyObject* take(PyObject* channel) { return PyObject_CallMethodNoArgs(channel, get_name()); }

PyObject* take_within(PyObject* channel, double seconds) {
    PyObject* timeout = PyFloat_FromDouble(seconds);
    if (timeout == nullptr) return nullptr;
    PyObject* args[] = {channel, Py_True, timeout};
    PyObject* item = PyObject_VectorcallMethod(get_name(), args, 3, nullptr);
    Py_DECREF(timeout);
    if (item == nullptr && PyErr_ExceptionMatches(host().queue_Empty.ptr())) PyErr_Clear();
    return item;
}

void release(std::deque<PyObject*>& items) {
    for (PyObject* item : items) Py_DECREF(item);
    items.clear();
}

}  // namespace fxlink::workers
