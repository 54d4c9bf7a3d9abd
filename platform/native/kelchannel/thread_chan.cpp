// ThreadChan: a thread-safe FIFO of Python objects with optional capacity and
// per-second flow-control accounting over a caller-owned limits dict.
//
// Locking rule: the channel mutex is never held while the GIL is wanted, so a
// thread holding the GIL may take the mutex directly; every blocking wait
// releases the GIL first.
#define PY_SSIZE_T_CLEAN
#include <Python.h>
#include <structmember.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>

#include "flow_control.h"

namespace fxlink::kelchannel {
namespace {

using Clock = std::chrono::steady_clock;

PyObject* g_queue_empty = nullptr;  // queue.Empty
PyObject* g_queue_full = nullptr;   // queue.Full
unsigned long g_main_thread = 0;    // ident of the interpreter's main thread

struct ThreadChanObject {
    PyObject_HEAD
    std::mutex* mutex;
    std::condition_variable* not_empty;
    std::condition_variable* not_full;
    std::deque<PyObject*>* items;  // owned references
    Py_ssize_t maxsize;            // <= 0: unbounded
    PyObject* maxlen;              // the limits dict (or None), kept as given
    std::shared_ptr<FlowAccount>* account;
    PyObject* weakrefs;
};

bool is_full(const ThreadChanObject* self) {
    return self->maxsize > 0 && static_cast<Py_ssize_t>(self->items->size()) >= self->maxsize;
}

// Parses a timeout argument: negative result means "wait without limit".
bool parse_timeout(PyObject* timeout, double* out) {
    if (timeout == nullptr || timeout == Py_None) {
        *out = -1.0;
        return true;
    }
    double t = PyFloat_AsDouble(timeout);
    if (t == -1.0 && PyErr_Occurred()) return false;
    if (t < 0) {
        PyErr_SetString(PyExc_ValueError, "'timeout' must be a non-negative number");
        return false;
    }
    *out = t;
    return true;
}

// Waits on cond until ready() holds or the deadline passes. Called with the
// GIL held and the mutex not held; returns with the mutex held in lock.
// The main thread wakes every 50 ms to let signal handlers (Ctrl-C) run.
// Returns 1 when ready, 0 on timeout, -1 when a signal handler raised.
template <class Ready>
int wait_for(ThreadChanObject* self, std::unique_lock<std::mutex>& lock,
             std::condition_variable& cond, double timeout, Ready ready) {
    if (ready()) return 1;
    if (timeout == 0.0) return 0;
    const bool main_thread = PyThread_get_thread_ident() == g_main_thread;
    const auto deadline =
        timeout > 0 ? Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                         std::chrono::duration<double>(timeout))
                    : Clock::time_point::max();
    while (true) {
        bool ok = false;
        bool timed_out = false;
        lock.unlock();
        Py_BEGIN_ALLOW_THREADS
        lock.lock();
        auto slice_end = deadline;
        if (main_thread) slice_end = std::min(deadline, Clock::now() + std::chrono::milliseconds(50));
        if (slice_end == Clock::time_point::max()) {
            cond.wait(lock, ready);
            ok = true;
        } else {
            ok = cond.wait_until(lock, slice_end, ready);
            timed_out = !ok && Clock::now() >= deadline;
        }
        lock.unlock();
        Py_END_ALLOW_THREADS
        lock.lock();
        if (ready()) return 1;
        if (ok) continue;  // taken by another thread between the two locks
        if (timed_out) return 0;
        lock.unlock();
        int sig = PyErr_CheckSignals();
        lock.lock();
        if (sig < 0) return -1;
        (void)self;
    }
}

PyObject* chan_new(PyTypeObject* type, PyObject*, PyObject*) {
    auto* self = reinterpret_cast<ThreadChanObject*>(type->tp_alloc(type, 0));
    if (self == nullptr) return nullptr;
    self->mutex = new std::mutex();
    self->not_empty = new std::condition_variable();
    self->not_full = new std::condition_variable();
    self->items = new std::deque<PyObject*>();
    self->maxsize = 0;
    Py_INCREF(Py_None);
    self->maxlen = Py_None;
    self->account = new std::shared_ptr<FlowAccount>();
    self->weakrefs = nullptr;
    return reinterpret_cast<PyObject*>(self);
}

int chan_init(ThreadChanObject* self, PyObject* args, PyObject* kwargs) {
    static const char* kwlist[] = {"maxsize", "maxlen", nullptr};
    Py_ssize_t maxsize = 0;
    PyObject* maxlen = Py_None;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "|nO:ThreadChan", const_cast<char**>(kwlist), &maxsize,
                                     &maxlen))
        return -1;
    self->maxsize = maxsize;
    Py_INCREF(maxlen);
    Py_SETREF(self->maxlen, maxlen);
    *self->account = maxlen == Py_None ? nullptr : FlowAccount::for_limits(maxlen);
    return 0;
}

void drop_items(std::deque<PyObject*>& items) {
    for (PyObject* item : items) Py_DECREF(item);
    items.clear();
}

void chan_dealloc(ThreadChanObject* self) {
    if (self->weakrefs != nullptr) PyObject_ClearWeakRefs(reinterpret_cast<PyObject*>(self));
    drop_items(*self->items);
    delete self->items;
    delete self->not_empty;
    delete self->not_full;
    delete self->mutex;
    delete self->account;  // releases the shared accounting before the dict
    Py_XDECREF(self->maxlen);
    PyTypeObject* type = Py_TYPE(self);
    type->tp_free(reinterpret_cast<PyObject*>(self));
    Py_DECREF(type);
}

PyObject* do_put(ThreadChanObject* self, PyObject* item, bool block, double timeout) {
    std::unique_lock<std::mutex> lock(*self->mutex);
    if (self->maxsize > 0) {
        int r = block ? wait_for(self, lock, *self->not_full, timeout, [self] { return !is_full(self); })
                      : static_cast<int>(!is_full(self));
        if (r < 0) return nullptr;
        if (r == 0) {
            lock.unlock();
            PyErr_SetNone(g_queue_full);
            return nullptr;
        }
    }
    Py_INCREF(item);
    self->items->push_back(item);
    lock.unlock();
    self->not_empty->notify_one();
    Py_RETURN_NONE;
}

PyObject* do_get(ThreadChanObject* self, bool block, double timeout) {
    std::unique_lock<std::mutex> lock(*self->mutex);
    int r = block ? wait_for(self, lock, *self->not_empty, timeout, [self] { return !self->items->empty(); })
                  : static_cast<int>(!self->items->empty());
    if (r < 0) return nullptr;
    if (r == 0) {
        lock.unlock();
        PyErr_SetNone(g_queue_empty);
        return nullptr;
    }
    PyObject* item = self->items->front();
    self->items->pop_front();
    const bool bounded = self->maxsize > 0;
    lock.unlock();
    if (bounded) self->not_full->notify_one();
    return item;  // the channel's reference passes to the caller
}

PyObject* chan_put(ThreadChanObject* self, PyObject* args, PyObject* kwargs) {
    static const char* kwlist[] = {"item", "block", "timeout", nullptr};
    PyObject* item;
    int block = 1;
    PyObject* timeout_obj = Py_None;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|pO:put", const_cast<char**>(kwlist), &item, &block,
                                     &timeout_obj))
        return nullptr;
    double timeout;
    if (!parse_timeout(timeout_obj, &timeout)) return nullptr;
    return do_put(self, item, block != 0, timeout);
}

PyObject* chan_put_nowait(ThreadChanObject* self, PyObject* item) { return do_put(self, item, false, 0.0); }

PyObject* chan_get(ThreadChanObject* self, PyObject* args, PyObject* kwargs) {
    static const char* kwlist[] = {"block", "timeout", nullptr};
    int block = 1;
    PyObject* timeout_obj = Py_None;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "|pO:get", const_cast<char**>(kwlist), &block, &timeout_obj))
        return nullptr;
    double timeout;
    if (!parse_timeout(timeout_obj, &timeout)) return nullptr;
    return do_get(self, block != 0, timeout);
}

PyObject* chan_get_nowait(ThreadChanObject* self, PyObject*) { return do_get(self, false, 0.0); }

PyObject* chan_empty(ThreadChanObject* self, PyObject*) {
    std::lock_guard<std::mutex> lock(*self->mutex);
    return PyBool_FromLong(self->items->empty());
}

PyObject* chan_clear(ThreadChanObject* self, PyObject*) {
    std::deque<PyObject*> dropped;
    {
        std::lock_guard<std::mutex> lock(*self->mutex);
        dropped.swap(*self->items);
    }
    self->not_full->notify_all();
    drop_items(dropped);  // decrefs may run arbitrary code: outside the lock
    Py_RETURN_NONE;
}

PyObject* chan_iternext(ThreadChanObject* self) { return do_get(self, true, -1.0); }

PyObject* chan_enable_reqtime(ThreadChanObject* self, PyObject* record) {
    if (!*self->account) Py_RETURN_TRUE;
    int r = (*self->account)->admits(self->maxlen, record);
    if (r < 0) return nullptr;
    return PyBool_FromLong(r);
}

PyObject* chan_add_reqtime(ThreadChanObject* self, PyObject* record) {
    if (!*self->account) Py_RETURN_NONE;
    if ((*self->account)->count(record) < 0) return nullptr;
    Py_RETURN_NONE;
}

PyObject* chan_get_maxsize(ThreadChanObject* self, void*) { return PyLong_FromSsize_t(self->maxsize); }

PyObject* chan_get_maxlen(ThreadChanObject* self, void*) {
    Py_INCREF(self->maxlen);
    return self->maxlen;
}

PyObject* chan_repr(ThreadChanObject* self) {
    size_t n;
    {
        std::lock_guard<std::mutex> lock(*self->mutex);
        n = self->items->size();
    }
    return PyUnicode_FromFormat("<%s items=%zu maxsize=%zd>", Py_TYPE(self)->tp_name, n, self->maxsize);
}

PyMethodDef chan_methods[] = {
    {"put", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(chan_put)), METH_VARARGS | METH_KEYWORDS,
     "put(item, block=True, timeout=None): append item, waiting while a bounded channel is full; raises "
     "queue.Full when still full after timeout seconds."},
    {"put_nowait", reinterpret_cast<PyCFunction>(chan_put_nowait), METH_O,
     "Append without waiting; raises queue.Full when a bounded channel is full."},
    {"get", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(chan_get)), METH_VARARGS | METH_KEYWORDS,
     "get(block=True, timeout=None): remove and return the oldest item, waiting while empty; raises "
     "queue.Empty when nothing came within timeout seconds."},
    {"get_nowait", reinterpret_cast<PyCFunction>(chan_get_nowait), METH_NOARGS,
     "The oldest item; raises queue.Empty when none waits."},
    {"empty", reinterpret_cast<PyCFunction>(chan_empty), METH_NOARGS, "True when no item waits."},
    {"clear", reinterpret_cast<PyCFunction>(chan_clear), METH_NOARGS, "Drop every waiting item at once."},
    {"enable_reqtime", reinterpret_cast<PyCFunction>(chan_enable_reqtime), METH_O,
     "True when the request (a dict whose 'reqfunc' names its family) may be sent now under the limits."},
    {"add_reqtime", reinterpret_cast<PyCFunction>(chan_add_reqtime), METH_O,
     "Count one sent request of the record's family for flow control."},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef chan_getset[] = {
    {"maxsize", reinterpret_cast<getter>(chan_get_maxsize), nullptr, "Capacity (0: unbounded).", nullptr},
    {"maxlen", reinterpret_cast<getter>(chan_get_maxlen), nullptr, "The limits dict the channel was given.",
     nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMemberDef chan_members[] = {
    {"__weaklistoffset__", T_PYSSIZET, offsetof(ThreadChanObject, weakrefs), READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

PyType_Slot chan_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(chan_dealloc)},
    {Py_tp_repr, reinterpret_cast<void*>(chan_repr)},
    {Py_tp_doc, const_cast<char*>(
                    "ThreadChan(maxsize=0, maxlen=None): thread-safe FIFO channel. maxsize > 0 bounds it; maxlen is "
                    "the limits dict used for flow control, read live on every call.")},
    {Py_tp_iter, reinterpret_cast<void*>(PyObject_SelfIter)},
    {Py_tp_iternext, reinterpret_cast<void*>(chan_iternext)},
    {Py_tp_methods, chan_methods},
    {Py_tp_members, chan_members},
    {Py_tp_getset, chan_getset},
    {Py_tp_init, reinterpret_cast<void*>(chan_init)},
    {Py_tp_new, reinterpret_cast<void*>(chan_new)},
    {0, nullptr},
};

PyType_Spec chan_spec = {
    "orvane.kelchannel.ThreadChan",
    sizeof(ThreadChanObject),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE,
    chan_slots,
};

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT, "_kelchannel", "Native channel of the platform's channel package.", -1,
    nullptr, nullptr, nullptr, nullptr, nullptr,
};

}  // namespace
}  // namespace fxlink::kelchannel

PyMODINIT_FUNC PyInit__kelchannel() {
    using namespace fxlink::kelchannel;
    PyObject* queue_mod = PyImport_ImportModule("queue");
    if (queue_mod == nullptr) return nullptr;
    g_queue_empty = PyObject_GetAttrString(queue_mod, "Empty");
    g_queue_full = PyObject_GetAttrString(queue_mod, "Full");
    Py_DECREF(queue_mod);
    if (g_queue_empty == nullptr || g_queue_full == nullptr) return nullptr;
    PyObject* threading = PyImport_ImportModule("threading");
    if (threading == nullptr) return nullptr;
    PyObject* main = PyObject_CallMethod(threading, "main_thread", nullptr);
    Py_DECREF(threading);
    if (main == nullptr) return nullptr;
    PyObject* ident = PyObject_GetAttrString(main, "ident");
    Py_DECREF(main);
    if (ident == nullptr) return nullptr;
    g_main_thread = PyLong_AsUnsignedLong(ident);
    Py_DECREF(ident);
    if (PyErr_Occurred()) return nullptr;

    PyObject* chan_type = PyType_FromSpec(&chan_spec);
    if (chan_type == nullptr) return nullptr;

    PyObject* m = PyModule_Create(&module_def);
    if (m == nullptr) {
        Py_DECREF(chan_type);
        return nullptr;
    }
    if (PyModule_AddObject(m, "ThreadChan", chan_type) < 0) {
        Py_DECREF(chan_type);
        Py_DECREF(m);
        return nullptr;
    }
    return m;
}
