/*
 * Replies reach the client in two steps: notify_channel looks up the channel by key, then put_copy
 * or put_push_copy passes a deep copy to the channel's put method. The copy is made under the
 * session's lock and put is called once the lock's scope has ended, so a put that blocks does not
 * hold the books. An empty channel must be ruled out first, as both put functions use its pointer
 * untested.
 */
#include "records/notify_routing.h"

#include "foundation/held_lock.h"
#include "records/deep_copy.h"
#include "records/keys/codes.h"
#include "records/keys/instruments.h"

namespace py = pybind11;

namespace fxlink::records {

const char kQuoteDropText[] = " -行情推送丢弃:Notify没有quote_queue,行情不推送\n";

// The dict branch finds a missing key without raising a KeyError; other mappings are asked through
// their own item lookup.
py::object notify_channel(py::handle notify, PyObject* key) {
    if (PyDict_Check(notify.ptr())) {
        PyObject* channel = PyDict_GetItemWithError(notify.ptr(), key);
        if (channel == nullptr && PyErr_Occurred()) throw py::error_already_set();
        // The dict's reference is borrowed, so it is counted here, while PyObject_GetItem below
        // returns one that is already owned. A null pointer becomes the empty object in both
        // cases.
        return py::reinterpret_borrow<py::object>(channel);
    }
    PyObject* channel = PyObject_GetItem(notify.ptr(), key);
    if (channel == nullptr) {
        if (!PyErr_ExceptionMatches(PyExc_KeyError)) throw py::error_already_set();
        PyErr_Clear();
    }
    return py::reinterpret_steal<py::object>(channel);
}

void put_copy(py::handle lock, py::handle channel, PyObject* data) {
    py::object copy;
    {
        locks::HeldLock held(lock);  // books change under this lock; never copy one torn
        copy = py::reinterpret_steal<py::object>(deep_copy(data));
    }
    if (!copy) throw py::error_already_set();
    if (!py::reinterpret_steal<py::object>(PyObject_CallMethodOneArg(channel.ptr(), keys::put, copy.ptr())))
        throw py::error_already_set();
}

void put_push_copy(py::handle lock, py::handle channel, PyObject* kind, PyObject* payload) {
    py::object message = py::reinterpret_steal<py::object>(PyDict_New());
    if (!message) throw py::error_already_set();
    {
        locks::HeldLock held(lock);
        py::object copy = py::reinterpret_steal<py::object>(deep_copy(payload));
        if (!copy) throw py::error_already_set();
        if (PyDict_SetItem(message.ptr(), kind, copy.ptr()) < 0) throw py::error_already_set();
    }
    // Set after the payload, so the message's keys run in the order kind, "return".
    if (PyDict_SetItem(message.ptr(), keys::return_, Py_True) < 0) throw py::error_already_set();
    if (!py::reinterpret_steal<py::object>(PyObject_CallMethodOneArg(channel.ptr(), keys::put, message.ptr())))
        throw py::error_already_set();
}

}  // namespace fxlink::records
