#include "backtest/after_run_commands.h"

#include <condition_variable>
#include <mutex>
#include <new>
#include <string>

#include "backtest/command_thread.h"
#include "backtest/session_state.h"
#include "foundation/error_boundary.h"
#include "foundation/gil_release.h"
#include "foundation/method_table.h"
#include "foundation/owned.h"
#include "foundation/stop_sentinel.h"
#include "foundation/time_stamps.h"
#include "foundation/work_threads.h"
#include "foundation/worker_loop.h"
#include "foundation/worker_stop.h"

namespace py = pybind11;

namespace fxlink::backtest {
namespace {

// What the body shares with those who end it. The two flags under `mutex`
// are what its wait for the end step waits on; the rest is read and written
// with the GIL held.
struct Handover {
    std::mutex mutex;
    std::condition_variable changed;
    bool serve = false;       // the end step is over (mutex)
    bool stop = false;        // the session stops or is gone (mutex)
    bool serving = false;     // waits on Reqqueue
    bool woken = false;       // the wake object has been put there
    bool hooked = false;      // its exit hook is registered
    bool exiting = false;     // its exit hook runs
    bool ended = false;       // the call is over
    unsigned long ident = 0;  // the thread of the call
};

// The command thread's target. It holds the session until its call begins;
// the call holds it while _ReqOperation runs, and from the run's end on only
// a weak reference, whose callback (the session is being freed) ends it.
// The references are built in place when the body is made, and destroyed
// with it.
struct CommandBody {
    PyObject_HEAD
    py::object owner;     // the session, until the call begins
    py::object session;   // then a weak reference to it
    py::object requests;  // Reqqueue
    py::object thread;    // the WorkThread of the call, until the call ends
    Handover* handover;
};

CommandBody* command_body_of(PyObject* o) { return reinterpret_cast<CommandBody*>(o); }

bool stop_set(Handover& h) {
    std::lock_guard<std::mutex> lock(h.mutex);
    return h.stop;
}

void raise_flag(Handover& h, bool Handover::*flag) {
    {
        std::lock_guard<std::mutex> lock(h.mutex);
        h.*flag = true;
    }
    h.changed.notify_all();
}

// The session, or an empty Owned once it is being freed.
Owned live_session(CommandBody* body) {
    if (!body->session) return Owned();
    PyObject* session = PyWeakref_GetObject(body->session.ptr());  // borrowed
    if (session == nullptr) {
        PyErr_Clear();
        return Owned();
    }
    return session == Py_None ? Owned() : Owned::borrow(session);
}

// A call's new reference, or an empty Owned when it failed (its error stays set).
Owned call_result(PyObject* result) { return result == nullptr ? Owned() : Owned::steal(result); }

// Ends the call: its wait for the end step at once, its wait on Reqqueue
// through the wake object (not needed when the call's own thread asks).
// Raises nothing.
void wake(CommandBody* body) {
    Handover& h = *body->handover;
    raise_flag(h, &Handover::stop);
    if (!h.serving || h.woken || h.ended || h.ident == PyThread_get_thread_ident()) return;
    h.woken = true;
    if (workers::put(body->requests.ptr(), command_wake()) < 0) PyErr_Clear();
}

// Waits within workers::kStopSeconds for the call's thread to end (never
// for the calling thread). Raises nothing.
void wait_for_end(CommandBody* body) {
    if (!body->thread || body->handover->ended) return;
    workers::join_within({body->thread}, workers::kStopSeconds);
}

// The weak reference's callback, bound to the call.
void session_gone(PyObject* self, methods::Args) {
    CommandBody* body = command_body_of(self);
    // The weak reference stays alive through its own callback.
    py::object weak = body->session;
    wake(body);
    wait_for_end(body);
}

void exit_stop(PyObject* self, methods::Args) {
    CommandBody* body = command_body_of(self);
    body->handover->exiting = true;  // the running hook is not withdrawn under it
    wake(body);
    wait_for_end(body);
}

constexpr methods::Row kSessionGone{"session_gone",
                                    methods::method<session_gone>,
                                    {methods::arg("ref")},
                                    "Ends the command thread of a freed session."};
constexpr methods::Row kExitStop{"TraderBackTestApi_commands_exit",
                                 methods::method<exit_stop>,
                                 {},
                                 "Ends the backtest session's command thread before the interpreter finalises."};

// One command after the run; false when a fault of the log or the answer
// channel ends the thread (logged here: the run's reader of worker reports
// has ended).
bool run_one(PyObject* self, PyObject* message) {
    BacktestSession* st = session_of(self);
    if (st == nullptr) {
        PyErr_Clear();
        return false;
    }
    if (boundary::run([&] { run_command_after_run(self, *st, message); })) return true;
    const std::string error = boundary::take_error_text();
    session_log(*st, stamps::long_form() + " -回测命令线程异常,不再处理命令:" + error + "\n");
    return false;
}

// After the run's end: waits for the end step, then takes the commands of
// Reqqueue one at a time until the StopSentinel, the session's stop or its
// release. A command taken as the session stops or goes stays in Reqqueue.
PyObject* serve(CommandBody* body) {
    Handover& h = *body->handover;
    gil::without_gil([&] {
        std::unique_lock<std::mutex> lock(h.mutex);
        h.changed.wait(lock, [&] { return h.serve || h.stop; });
    });
    if (stop_set(h) || body->requests.is_none()) Py_RETURN_NONE;
    h.serving = true;
    return workers::run_until(
        body->requests.ptr(), [&] { return stop_set(h); },
        [&](PyObject* item) -> bool {
            if (item == command_wake()) return !stop_set(h);
            // Dropped after the command: the last reference when the client
            // let the session go meanwhile.
            Owned self = stop_set(h) ? Owned() : live_session(body);
            if (!self) {
                if (workers::put(body->requests.ptr(), item) < 0) throw py::error_already_set();
                return false;
            }
            return run_one(self.get(), item);
        });
}

// The call's end: its exit hook withdrawn (unless it is the one running),
// and its references to the session and its thread dropped. Keeps a pending
// error.
void finish(CommandBody* body) {
    Handover& h = *body->handover;
    h.ended = true;
    h.serving = false;
    PyObject *type, *value, *traceback;
    PyErr_Fetch(&type, &value, &traceback);
    if (h.hooked && !h.exiting) {
        try {
            workers::withdraw_exit_hook(reinterpret_cast<PyObject*>(body), kExitStop);
        } catch (py::error_already_set&) {
            PyErr_Clear();
        }
    }
    h.hooked = false;
    body->session = py::object();
    body->thread = py::object();
    PyErr_Restore(type, value, traceback);
}

PyObject* body_call(PyObject* callable, PyObject*, PyObject*) {
    CommandBody* body = command_body_of(callable);
    if (!body->owner) {
        PyErr_SetString(PyExc_RuntimeError, "the command thread's body has already run");
        return nullptr;
    }
    // This call holds it now, through the run's waits.
    Owned owner = Owned::of(std::move(body->owner));
    body->handover->ident = PyThread_get_thread_ident();
    bool serve_on = false;
    Owned result = call_result(boundary::call([&]() -> PyObject* {
        py::object gone = methods::bound_function(kSessionGone, callable);
        body->session = py::reinterpret_steal<py::object>(PyWeakref_NewRef(owner.get(), gone.ptr()));
        if (!body->session) throw py::error_already_set();
        PyObject* ran = PyObject_CallMethod(owner.get(), "_ReqOperation", nullptr);
        if (ran != nullptr) serve_on = state_of(owner.get()).end_probe_reached.load();
        return ran;
    }));
    owner.reset();  // may free the session: session_gone then runs here
    if (result && serve_on) {
        result.reset();
        result = call_result(boundary::call([&] { return serve(body); }));
    }
    finish(body);
    return result.release();
}

PyObject* body_name(PyObject*, void*) { return PyUnicode_FromString("_ReqOperation"); }

int body_traverse(PyObject* callable, visitproc visit, void* arg) {
    CommandBody* body = command_body_of(callable);
    Py_VISIT(body->owner.ptr());
    Py_VISIT(body->session.ptr());
    Py_VISIT(body->requests.ptr());
    Py_VISIT(body->thread.ptr());
    Py_VISIT(Py_TYPE(callable));
    return 0;
}

int body_clear(PyObject* callable) {
    CommandBody* body = command_body_of(callable);
    body->owner = py::object();
    body->session = py::object();
    body->requests = py::object();
    body->thread = py::object();
    return 0;
}

void body_dealloc(PyObject* callable) {
    PyObject_GC_UnTrack(callable);
    body_clear(callable);
    CommandBody* body = command_body_of(callable);
    delete body->handover;
    body->owner.~object();
    body->session.~object();
    body->requests.~object();
    body->thread.~object();
    PyTypeObject* type = Py_TYPE(callable);
    type->tp_free(callable);
    Py_DECREF(type);  // an instance of a heap type holds its type: released last, by hand
}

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

PyType_Spec body_spec = {"fxlink.BacktestCommandBody", sizeof(CommandBody), 0, Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC,
                         body_slots};

}  // namespace

py::object command_worker(PyObject* self, BacktestSession& st) {
    static PyObject* const type = PyType_FromSpec(&body_spec);  // kept for the life of the process
    if (type == nullptr) throw py::error_already_set();
    auto* body = PyObject_GC_New(CommandBody, reinterpret_cast<PyTypeObject*>(type));
    if (body == nullptr) throw py::error_already_set();
    new (&body->owner) py::object(py::reinterpret_borrow<py::object>(self));
    new (&body->session) py::object();
    new (&body->requests) py::object(st.Reqqueue);
    new (&body->thread) py::object();
    body->handover = new (std::nothrow) Handover();
    PyObject_GC_Track(body);
    py::object held = py::reinterpret_steal<py::object>(reinterpret_cast<PyObject*>(body));
    if (body->handover == nullptr) throw std::bad_alloc();
    st.command_body = held;
    py::object thread = workers::work_thread_for(held, st.exception_queue, nullptr);
    body->thread = thread;
    return thread;
}

void serve_after_run(BacktestSession& st) {
    if (!st.command_body) return;
    CommandBody* body = command_body_of(st.command_body.ptr());
    Handover& h = *body->handover;
    if (h.ended) return;
    if (!h.hooked) {
        workers::register_exit_hook(st.command_body.ptr(), kExitStop);
        h.hooked = true;
    }
    raise_flag(h, &Handover::serve);
}

void stop_after_run(BacktestSession& st) {
    if (st.command_body) wake(command_body_of(st.command_body.ptr()));
}

}  // namespace fxlink::backtest
