/*
 * Makes a blocking call awaitable through an object that behaves as a coroutine: its first
 * resumption submits the bound call with the loop's run_in_executor. From then on send, throw and
 * close go to the iterator of the returned future, whose StopIteration carries the result out. The
 * state moves one way, from not started (inner empty) to started (inner set) to done, after which
 * send and throw are refused. init_executor_call_type must run before make_executor_call, which
 * allocates from the type it creates.
 */
#include "foundation/executor_call.h"

#include <structmember.h>

#include <new>
#include <utility>

#include "foundation/method_table.h"

namespace py = pybind11;

namespace fxlink::taskrunner {
namespace {

// Python allocates the memory, so the C++ members are constructed by hand in make_executor_call
// and destroyed by hand in ec_dealloc.
struct ExecutorCall {
    PyObject_HEAD
    py::object loop;
    py::object executor;
    py::object call;   // the bound call; cleared once submitted
    py::object inner;  // the future's awaiting iterator once started
    // Set once the coroutine has returned, raised or been closed; it is not reset.
    bool done;
};

PyTypeObject* g_type = nullptr;

int ec_clear(ExecutorCall* self) {
    // Each reference is unset before it is dropped, as Py_CLEAR does.
    self->loop = py::object();
    self->executor = py::object();
    self->call = py::object();
    self->inner = py::object();
    return 0;
}

void ec_dealloc(ExecutorCall* self) {
    // Untracked first: dropping the references below can run Python code and start a collection,
    // which must not visit a half-destroyed object.
    PyObject_GC_UnTrack(self);
    ec_clear(self);
    self->~ExecutorCall();
    // Read before the memory goes, because the type is still needed for the last decref.
    PyTypeObject* type = Py_TYPE(self);
    type->tp_free(reinterpret_cast<PyObject*>(self));
    Py_DECREF(type);  // an instance of a heap type holds a reference to its type
}

int ec_traverse(ExecutorCall* self, visitproc visit, void* arg) {
    Py_VISIT(self->loop.ptr());
    Py_VISIT(self->executor.ptr());
    Py_VISIT(self->call.ptr());
    Py_VISIT(self->inner.ptr());
    // The instance owns a reference to its heap type, so the collector must count it to find
    // cycles that pass through the type.
    Py_VISIT(Py_TYPE(self));
    return 0;
}

// Submits the call on first resumption.
bool start(ExecutorCall* self) {
    auto future = py::reinterpret_steal<py::object>(
        PyObject_CallMethod(self->loop.ptr(), "run_in_executor", "OO", self->executor.ptr(), self->call.ptr()));
    // Dropped whether or not the submission succeeded, so the call is submitted at most once.
    self->call = py::object();
    if (!future) return false;
    // Calling __await__ by hand gives the iterator that a Python await of the future would drive.
    auto await_fn = py::reinterpret_steal<py::object>(PyObject_GetAttrString(future.ptr(), "__await__"));
    future = py::object();
    if (!await_fn) return false;
    self->inner = py::reinterpret_steal<py::object>(PyObject_CallNoArgs(await_fn.ptr()));
    return static_cast<bool>(self->inner);
}

PyObject* ec_send(ExecutorCall* self, PyObject* value) {
    if (self->done) {
        PyErr_SetString(PyExc_RuntimeError, "cannot reuse already awaited coroutine");
        return nullptr;
    }
    if (!self->inner) {
        // No await is pending yet that could receive a value. The object stays unstarted, so a
        // later send(None) still submits the call.
        if (value != Py_None) {
            PyErr_SetString(PyExc_TypeError, "can't send non-None value to a just-started coroutine");
            return nullptr;
        }
        if (!start(self)) {
            // A failed start also ends the coroutine; the call is already gone, so there is
            // nothing to retry.
            self->done = true;
            return nullptr;
        }
    }
    // A non-null result is what the future's iterator yielded, and it passes unchanged to whoever
    // drives the coroutine.
    PyObject* result = PyObject_CallMethod(self->inner.ptr(), "send", "O", value);
    if (result == nullptr) self->done = true;  // StopIteration carries the call's result
    return result;
}

PyObject* ec_iternext(ExecutorCall* self) { return ec_send(self, Py_None); }

// throw(typ, val=None, tb=None), as a generator's: a value or traceback of
// None counts as left out.
PyObject* ec_throw(ExecutorCall* self, methods::Args a) {
    PyObject* type = a[0];
    PyObject* value = a[1] == Py_None ? nullptr : a[1];
    PyObject* tb = a[2] == Py_None ? nullptr : a[2];
    if (self->done) {
        PyErr_SetString(PyExc_RuntimeError, "cannot reuse already awaited coroutine");
        return nullptr;
    }
    if (self->inner) {
        auto method = py::reinterpret_steal<py::object>(PyObject_GetAttrString(self->inner.ptr(), "throw"));
        if (!method) return nullptr;
        // None keeps the middle place when only a traceback is given: throw(E, None, tb) packs
        // three arguments, throw(E, v) two and throw(E) one.
        auto args = py::reinterpret_steal<py::object>(
            tb != nullptr      ? PyTuple_Pack(3, type, value == nullptr ? Py_None : value, tb)
            : value != nullptr ? PyTuple_Pack(2, type, value)
                               : PyTuple_Pack(1, type));
        if (!args) return nullptr;
        PyObject* result = PyObject_Call(method.ptr(), args.ptr(), nullptr);
        // A non-null result means the iterator handled the exception and yielded again, so the
        // coroutine goes on.
        if (result == nullptr) self->done = true;
        return result;
    }
    // Not started: the exception ends the coroutine where it stands.
    self->done = true;
    self->call = py::object();
    // An instance is raised as it is, under its own class; a class is paired with the value, so
    // throw(ValueError, "x") raises ValueError("x").
    if (PyExceptionInstance_Check(type)) {
        PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(type)), type);
    } else {
        PyErr_SetObject(type, value == nullptr ? Py_None : value);
    }
    return nullptr;
}

PyObject* ec_close(ExecutorCall* self) {
    // Set before the inner close, so the coroutine is finished even when that close raises. If it
    // never started, dropping the call means it is never submitted.
    self->done = true;
    self->call = py::object();
    if (self->inner) {
        auto r = py::reinterpret_steal<py::object>(PyObject_CallMethod(self->inner.ptr(), "close", nullptr));
        if (!r) return nullptr;
    }
    Py_RETURN_NONE;
}

// The slot returns a new reference through the C-API: the coroutine itself.
PyObject* ec_await(PyObject* self) { return Py_NewRef(self); }

ExecutorCall* call_of(PyObject* self) { return reinterpret_cast<ExecutorCall*>(self); }

PyObject* send_method(PyObject* self, methods::Args a) { return ec_send(call_of(self), a[0]); }
PyObject* throw_method(PyObject* self, methods::Args a) { return ec_throw(call_of(self), a); }
PyObject* close_method(PyObject* self, methods::Args) { return ec_close(call_of(self)); }

using methods::arg;
using methods::opt;

constexpr methods::Row kExecutorCallRows[] = {
    {"send", methods::method<send_method>, {arg("value")}, "Resume the coroutine with a value."},
    {"throw",
     methods::method<throw_method>,
     {arg("typ"), opt("val", methods::none), opt("tb", methods::none)},
     "Raise an exception inside the coroutine."},
    {"close", methods::method<close_method>, {}, "Close the coroutine."},
};

PyType_Slot ec_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(ec_dealloc)},
    {Py_tp_traverse, reinterpret_cast<void*>(ec_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(ec_clear)},
    {Py_tp_iter, reinterpret_cast<void*>(PyObject_SelfIter)},
    {Py_tp_iternext, reinterpret_cast<void*>(ec_iternext)},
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
    auto* type = reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&ec_spec));
    if (type == nullptr) throw py::error_already_set();
    methods::install(py::handle(reinterpret_cast<PyObject*>(type)), kExecutorCallRows);
    // Published last: if install throws, g_type stays null and a later call builds the type again.
    g_type = type;
}

py::object make_executor_call(py::object loop, py::object executor, py::object call) {
    auto* self = PyObject_GC_New(ExecutorCall, g_type);
    if (self == nullptr) throw py::error_already_set();
    // The allocation leaves these fields uninitialised, so they are constructed in place; a plain
    // assignment would first release a garbage pointer.
    new (&self->loop) py::object(std::move(loop));
    new (&self->executor) py::object(std::move(executor));
    new (&self->call) py::object(std::move(call));
    new (&self->inner) py::object();
    self->done = false;
    // Tracked only when every field is valid, since the collector may traverse the object from
    // here on.
    PyObject_GC_Track(self);
    return py::reinterpret_steal<py::object>(reinterpret_cast<PyObject*>(self));
}

}  // namespace fxlink::taskrunner
