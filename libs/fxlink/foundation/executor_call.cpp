#include "foundation/executor_call.h"

#include <structmember.h>

namespace py = pybind11;

namespace fxlink::taskrunner {
namespace {

struct ExecutorCall {
    PyObject_HEAD
    PyObject* loop;
    PyObject* executor;
    PyObject* call;   // the bound call; cleared once submitted
    PyObject* inner;  // the future's awaiting iterator once started
    bool done;
};

PyTypeObject* g_type = nullptr;

void ec_dealloc(ExecutorCall* self) {
    PyObject_GC_UnTrack(self);
    Py_CLEAR(self->loop);
    Py_CLEAR(self->executor);
    Py_CLEAR(self->call);
    Py_CLEAR(self->inner);
    PyTypeObject* type = Py_TYPE(self);
    type->tp_free(reinterpret_cast<PyObject*>(self));
    Py_DECREF(type);
}

int ec_traverse(ExecutorCall* self, visitproc visit, void* arg) {
    Py_VISIT(self->loop);
    Py_VISIT(self->executor);
    Py_VISIT(self->call);
    Py_VISIT(self->inner);
    Py_VISIT(Py_TYPE(self));
    return 0;
}

int ec_clear(ExecutorCall* self) {
    Py_CLEAR(self->loop);
    Py_CLEAR(self->executor);
    Py_CLEAR(self->call);
    Py_CLEAR(self->inner);
    return 0;
}

// Submits the call on first resumption.
bool start(ExecutorCall* self) {
    PyObject* future = PyObject_CallMethod(self->loop, "run_in_executor", "OO", self->executor, self->call);
    Py_CLEAR(self->call);
    if (future == nullptr) return false;
    PyObject* await_fn = PyObject_GetAttrString(future, "__await__");
    Py_DECREF(future);
    if (await_fn == nullptr) return false;
    self->inner = PyObject_CallNoArgs(await_fn);
    Py_DECREF(await_fn);
    return self->inner != nullptr;
}

PyObject* ec_send(ExecutorCall* self, PyObject* value) {
    if (self->done) {
        PyErr_SetString(PyExc_RuntimeError, "cannot reuse already awaited coroutine");
        return nullptr;
    }
    if (self->inner == nullptr) {
        if (value != Py_None) {
            PyErr_SetString(PyExc_TypeError, "can't send non-None value to a just-started coroutine");
            return nullptr;
        }
        if (!start(self)) {
            self->done = true;
            return nullptr;
        }
    }
    PyObject* result = PyObject_CallMethod(self->inner, "send", "O", value);
    if (result == nullptr) self->done = true;  // StopIteration carries the call's result
    return result;
}

PyObject* ec_iternext(ExecutorCall* self) { return ec_send(self, Py_None); }

PyObject* ec_throw(ExecutorCall* self, PyObject* args) {
    PyObject *type, *value = nullptr, *tb = nullptr;
    if (!PyArg_UnpackTuple(args, "throw", 1, 3, &type, &value, &tb)) return nullptr;
    if (self->done) {
        PyErr_SetString(PyExc_RuntimeError, "cannot reuse already awaited coroutine");
        return nullptr;
    }
    if (self->inner != nullptr) {
        PyObject* method = PyObject_GetAttrString(self->inner, "throw");
        if (method == nullptr) return nullptr;
        PyObject* result = PyObject_Call(method, args, nullptr);
        Py_DECREF(method);
        if (result == nullptr) self->done = true;
        return result;
    }
    // Not started: the exception ends the coroutine where it stands.
    self->done = true;
    Py_CLEAR(self->call);
    if (PyExceptionInstance_Check(type)) {
        PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(type)), type);
    } else {
        PyErr_SetObject(type, value == nullptr ? Py_None : value);
    }
    return nullptr;
}

PyObject* ec_close(ExecutorCall* self, PyObject*) {
    self->done = true;
    Py_CLEAR(self->call);
    if (self->inner != nullptr) {
        PyObject* r = PyObject_CallMethod(self->inner, "close", nullptr);
        if (r == nullptr) return nullptr;
        Py_DECREF(r);
    }
    Py_RETURN_NONE;
}

PyObject* ec_await(PyObject* self) {
    Py_INCREF(self);
    return self;
}

PyMethodDef ec_methods[] = {
    {"send", reinterpret_cast<PyCFunction>(ec_send), METH_O, "Resume the coroutine with a value."},
    {"throw", reinterpret_cast<PyCFunction>(ec_throw), METH_VARARGS, "Raise an exception inside the coroutine."},
    {"close", reinterpret_cast<PyCFunction>(ec_close), METH_NOARGS, "Close the coroutine."},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot ec_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(ec_dealloc)},
    {Py_tp_traverse, reinterpret_cast<void*>(ec_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(ec_clear)},
    {Py_tp_iter, reinterpret_cast<void*>(PyObject_SelfIter)},
    {Py_tp_iternext, reinterpret_cast<void*>(ec_iternext)},
    {Py_tp_methods, ec_methods},
    {Py_am_await, reinterpret_cast<void*>(ec_await)},
    {Py_tp_doc, const_cast<char*>("A blocking call run on the task runner's thread pool, awaited as a coroutine.")},
    {0, nullptr},
};

PyType_Spec ec_spec = {
    "fxlink.async_wrapper_call", sizeof(ExecutorCall), 0, Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC, ec_slots,
};

}  // namespace

void init_executor_call_type() {
    if (g_type != nullptr) return;
    g_type = reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&ec_spec));
    if (g_type == nullptr) throw py::error_already_set();
}

py::object make_executor_call(py::object loop, py::object executor, py::object call) {
    auto* self = PyObject_GC_New(ExecutorCall, g_type);
    if (self == nullptr) throw py::error_already_set();
    self->loop = loop.release().ptr();
    self->executor = executor.release().ptr();
    self->call = call.release().ptr();
    self->inner = nullptr;
    self->done = false;
    PyObject_GC_Track(self);
    return py::reinterpret_steal<py::object>(reinterpret_cast<PyObject*>(self));
}

}  // namespace fxlink::taskrunner
