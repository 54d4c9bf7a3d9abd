// ThreadChan: a thread-safe FIFO of Python objects with optional capacity and
// per-second flow-control accounting over a caller-owned limits dict.
//
// Every call runs with the GIL held, and the GIL alone guards the items: a
// put or a get that need not wait takes no lock. A caller that must wait
// releases the GIL and sleeps on a semaphore, and the two sides meet so:
//
//   waiter:   sleepers += 1; unless the size says ready, sleep on the
//             semaphore; sleepers -= 1; take the GIL and look again.
//   notifier: change the items and store the new size; if sleepers > 0,
//             post the semaphore.
//
// The size and the sleeper counts are sequentially consistent atomics, so
// either the waiter sees the new size or the notifier sees the waiter, and a
// post made before the waiter sleeps is kept by the semaphore. A post that
// nobody needed wakes a later waiter once, which looks again and sleeps on.
//
// Beyond the channel contract the package offers one accelerator, the demand
// hook (foundation/channel_demand.h of the module): a take or an emptiness
// test that finds a channel empty first calls the hook set on it.
#define PY_SSIZE_T_CLEAN
#include <Python.h>
#include <errno.h>
#include <fcntl.h>
#include <sched.h>
#include <semaphore.h>
#include <structmember.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <new>

#include "flow_control.h"
#include "foundation/channel_demand.h"
#include "handoff.h"

namespace fxlink::kelchannel {
namespace {

using Clock = std::chrono::steady_clock;

PyObject* g_queue_empty = nullptr;        // queue.Empty
PyObject* g_queue_full = nullptr;         // queue.Full
unsigned long g_main_thread = 0;          // ident of the interpreter's main thread
PyObject* g_chan_type = nullptr;          // ThreadChan (borrowed from the module)
PyObject* g_native_empty = nullptr;       // ThreadChan.empty, the native descriptor
PyObject* g_native_get = nullptr;         // ThreadChan.get
PyObject* g_native_get_nowait = nullptr;  // ThreadChan.get_nowait
GilReleases g_gil_releases{0};            // GIL releases of threads going to wait
SpinPolicy g_spin;                        // whether waiters spin

// The machine's runnable threads (the kernel's count, the caller included),
// or -1 when it cannot be read.
long runnable_threads() {
    const int fd = open("/proc/loadavg", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return -1;
    char text[128];
    const ssize_t n = read(fd, text, sizeof text - 1);
    close(fd);
    if (n <= 0) return -1;
    text[n] = '\0';
    // "0.52 0.58 0.59 3/467 12345": the fourth field's first number.
    const char* at = text;
    for (int field = 0; field < 3; ++field) {
        at = std::strchr(at, ' ');
        if (at == nullptr) return -1;
        ++at;
    }
    char* end = nullptr;
    const long runnable = std::strtol(at, &end, 10);
    return end != at && *end == '/' ? runnable : -1;
}

// True when a waiter may spin: with kSpinAuto, while fewer threads are
// runnable than this process has processors, looked at once per
// kSpareLookFor by whichever waiter comes first. Callable without the GIL.
bool may_spin() {
    if (g_spin.mode != kSpinAuto) return g_spin.mode == kSpinAlways;
    const std::int64_t now = SpinClock::now().time_since_epoch().count();
    std::int64_t next = g_spin.next_look.load(std::memory_order_relaxed);
    if (now < next) return g_spin.spare.load(std::memory_order_relaxed);
    const std::int64_t later = now + std::chrono::duration_cast<SpinClock::duration>(kSpareLookFor).count();
    if (!g_spin.next_look.compare_exchange_strong(next, later, std::memory_order_relaxed))
        return g_spin.spare.load(std::memory_order_relaxed);
    const long runnable = runnable_threads();
    const bool spare = runnable >= 0 && runnable < g_spin.cores;
    g_spin.spare.store(spare, std::memory_order_relaxed);
    return spare;
}

void set_up_spin_policy() {
    const char* mode = std::getenv("FXLINK_SPIN");
    if (mode != nullptr && std::strcmp(mode, "0") == 0) g_spin.mode = kSpinNever;
    if (mode != nullptr && std::strcmp(mode, "1") == 0) g_spin.mode = kSpinAlways;
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0) g_spin.cores = CPU_COUNT(&set);
    if (g_spin.cores < 1) g_spin.cores = 1;
}

// One side's sleepers: the threads waiting for items (getters) or for room
// (putters of a bounded channel).
class Sleepers {
public:
    Sleepers() { sem_init(&sem_, 0, 0); }
    ~Sleepers() { sem_destroy(&sem_); }
    Sleepers(const Sleepers&) = delete;
    Sleepers& operator=(const Sleepers&) = delete;

    // Wakes one sleeper (every one with `all`), if any is counted.
    void wake(bool all = false) {
        int n = count_.load(std::memory_order_seq_cst);
        if (n > 0 && !all) n = 1;
        for (; n > 0; --n) sem_post(&sem_);
    }

    // Sleeps until woken or `until` (time_point::max(): no limit), unless
    // ready() already holds. Called without the GIL; ready() reads atomics
    // only. False when the time ran out or a signal interrupted the sleep.
    template <class Ready>
    bool sleep(Ready ready, Clock::time_point until) {
        count_.fetch_add(1, std::memory_order_seq_cst);
        int r = 0;
        if (!ready()) {
            if (until == Clock::time_point::max()) {
                r = sem_wait(&sem_);
            } else {
                // steady_clock is CLOCK_MONOTONIC.
                const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(until.time_since_epoch()).count();
                timespec ts{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
                r = sem_clockwait(&sem_, CLOCK_MONOTONIC, &ts);
            }
        }
        count_.fetch_sub(1, std::memory_order_seq_cst);
        return r == 0;
    }

private:
    sem_t sem_;
    std::atomic<int> count_{0};
};

struct ChanCore {
    std::deque<PyObject*> items;      // owned references; touched only with the GIL held
    std::atomic<Py_ssize_t> size{0};  // items.size(), readable without the GIL
    ChangeMark mark{0};               // the count of GIL releases when the items last changed
    Sleepers getters, putters;
    // The demand hook (channel_demand.h), called by a take or an emptiness
    // test that finds no item; set, read and run with the GIL held, never
    // within itself.
    fxlink::channels::DemandHook hook = nullptr;
    void* hook_context = nullptr;
    bool in_hook = false;
};

struct ThreadChanObject {
    PyObject_HEAD
    ChanCore* core;
    Py_ssize_t maxsize;  // <= 0: unbounded
    PyObject* maxlen;    // the limits dict (or None), kept as given
    std::shared_ptr<FlowAccount>* account;
    PyObject* weakrefs;
};

bool is_full(const ThreadChanObject* self, Py_ssize_t size) { return self->maxsize > 0 && size >= self->maxsize; }

// Marks the change (the thread making it holds the GIL, so releases counted
// after the mark are later ones), then stores the size: a waiter that sees
// the size sees the mark.
void mark_change(ChanCore& core) {
    core.mark.store(g_gil_releases.load(std::memory_order_acquire), std::memory_order_relaxed);
}

// The channel was found empty: its demand hook runs first, if it has one
// and is not running already. 0, or -1 with the hook's error set.
int call_hook(ThreadChanObject* self) {
    ChanCore& core = *self->core;
    if (core.hook == nullptr || core.in_hook) return 0;
    core.in_hook = true;
    const int result = core.hook(core.hook_context, reinterpret_cast<PyObject*>(self));
    core.in_hook = false;
    return result;
}

// Stores the new size, then wakes one sleeper (every one with `all`) of `side`.
void publish(ChanCore& core, Py_ssize_t size, Sleepers& side, bool all = false) {
    mark_change(core);
    core.size.store(size, std::memory_order_seq_cst);
    side.wake(all);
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

// Waits on `side` until ready() holds or the deadline passes. Called and
// returns with the GIL held; ready() reads only the atomic size. The main
// thread wakes every 50 ms to let signal handlers (Ctrl-C) run. Once ready
// after its spin, the waiter spins until a GIL release later than `mark`
// (the channel's last change, made by the thread that then held the GIL).
// Returns 1 when ready, 0 on timeout, -1 when a signal handler raised.
template <class Ready>
int wait_for(Sleepers& side, const ChangeMark& mark, double timeout, Ready ready) {
    if (ready()) return 1;
    if (timeout == 0.0) return 0;
    const bool main_thread = PyThread_get_thread_ident() == g_main_thread;
    const auto deadline =
        timeout > 0 ? Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(timeout))
                    : Clock::time_point::max();
    bool spin = true;
    while (true) {
        bool woken = false;
        Py_BEGIN_ALLOW_THREADS
        g_gil_releases.fetch_add(1, std::memory_order_release);
        if (spin) {
            // A lock-step peer usually answers within microseconds: look for
            // the item before sleeping, then let its sender release the GIL
            // (only while a processor is spare for the peer).
            spin = false;
            if (may_spin() && spin_until(ready, std::min(deadline, Clock::now() + kSpinForItem))) {
                spin_for_release(g_gil_releases, mark.load(std::memory_order_relaxed), Clock::now() + kSpinForGil);
                woken = true;
            }
        }
        if (!woken) {
            auto until = deadline;
            if (main_thread) until = std::min(deadline, Clock::now() + std::chrono::milliseconds(50));
            // Woken for an item that another taker had taken by then (a
            // producer that takes its own item back on the taker's thread,
            // a stale post): sleep on without taking the GIL for nothing.
            do {
                woken = side.sleep(ready, until);
            } while (woken && !ready() && Clock::now() < until);
        }
        Py_END_ALLOW_THREADS
        if (ready()) return 1;
        if (woken) continue;  // taken by another thread before this one had the GIL again
        if (deadline != Clock::time_point::max() && Clock::now() >= deadline) return 0;
        if (PyErr_CheckSignals() < 0) return -1;
    }
}

PyObject* chan_new(PyTypeObject* type, PyObject*, PyObject*) {
    auto* self = reinterpret_cast<ThreadChanObject*>(type->tp_alloc(type, 0));
    if (self == nullptr) return nullptr;
    self->core = new (std::nothrow) ChanCore();
    self->account = new (std::nothrow) std::shared_ptr<FlowAccount>();
    self->maxsize = 0;
    Py_INCREF(Py_None);
    self->maxlen = Py_None;
    self->weakrefs = nullptr;
    if (self->core == nullptr || self->account == nullptr) {
        Py_DECREF(self);
        return PyErr_NoMemory();
    }
    return reinterpret_cast<PyObject*>(self);
}

int chan_init(ThreadChanObject* self, PyObject* args, PyObject* kwargs) {
    static const char* kwlist[] = {"maxsize", "maxlen", nullptr};
    Py_ssize_t maxsize = 0;
    PyObject* maxlen = Py_None;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "|nO:ThreadChan", const_cast<char**>(kwlist), &maxsize, &maxlen))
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
    if (self->core != nullptr) {
        std::deque<PyObject*> dropped;
        dropped.swap(self->core->items);
        delete self->core;
        drop_items(dropped);
    }
    delete self->account;  // releases the shared accounting before the dict
    Py_XDECREF(self->maxlen);
    PyTypeObject* type = Py_TYPE(self);
    type->tp_free(reinterpret_cast<PyObject*>(self));
    Py_DECREF(type);
}

PyObject* do_put(ThreadChanObject* self, PyObject* item, bool block, double timeout) {
    ChanCore& core = *self->core;
    if (self->maxsize > 0) {
        auto room = [self, &core] { return !is_full(self, core.size.load(std::memory_order_seq_cst)); };
        int r = block ? wait_for(core.putters, core.mark, timeout, room) : static_cast<int>(room());
        if (r < 0) return nullptr;
        if (r == 0) {
            PyErr_SetNone(g_queue_full);
            return nullptr;
        }
    }
    try {
        core.items.push_back(item);
    } catch (const std::bad_alloc&) {
        return PyErr_NoMemory();
    }
    Py_INCREF(item);
    publish(core, static_cast<Py_ssize_t>(core.items.size()), core.getters);
    Py_RETURN_NONE;
}

PyObject* do_get(ThreadChanObject* self, bool block, double timeout) {
    ChanCore& core = *self->core;
    if (core.items.empty() && call_hook(self) < 0) return nullptr;
    auto ready = [&core] { return core.size.load(std::memory_order_seq_cst) > 0; };
    int r = block ? wait_for(core.getters, core.mark, timeout, ready) : static_cast<int>(!core.items.empty());
    if (r < 0) return nullptr;
    if (r == 0) {
        PyErr_SetNone(g_queue_empty);
        return nullptr;
    }
    PyObject* item = core.items.front();
    core.items.pop_front();
    const auto size = static_cast<Py_ssize_t>(core.items.size());
    if (self->maxsize > 0) {
        publish(core, size, core.putters);
    } else {
        // Nobody waits for room: a getter that reads the old size wakes,
        // finds nothing under the GIL and sleeps again.
        mark_change(core);
        core.size.store(size, std::memory_order_release);
    }
    return item;  // the channel's reference passes to the caller
}

// Binds fast-call arguments to the N parameters `names` (the first
// `required` of them required) of the method `fname`, with the checks and
// error texts of CPython's own argument parser. Slots of parameters not given
// keep their defaults; values are borrowed.
template <Py_ssize_t N>
bool bind_arguments(const char* fname, const char* const (&names)[N], Py_ssize_t required, PyObject* const* args,
                    Py_ssize_t nargs, PyObject* kwnames, PyObject* (&slots)[N]) {
    const Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
    if (nargs + nkw > N) {
        PyErr_Format(PyExc_TypeError, "%s() takes at most %zd argument%s (%zd given)", fname, N, N == 1 ? "" : "s",
                     nargs + nkw);
        return false;
    }
    bool given[N] = {};
    for (Py_ssize_t i = 0; i < nargs; ++i) {
        slots[i] = args[i];
        given[i] = true;
    }
    for (Py_ssize_t k = 0; k < nkw; ++k) {
        PyObject* key = PyTuple_GET_ITEM(kwnames, k);
        Py_ssize_t i = 0;
        while (i < N && PyUnicode_CompareWithASCIIString(key, names[i]) != 0) ++i;
        if (i == N) {
            PyErr_Format(PyExc_TypeError, "'%U' is an invalid keyword argument for %s()", key, fname);
            return false;
        }
        if (given[i]) {
            PyErr_Format(PyExc_TypeError, "argument for %s() given by name ('%s') and position (%zd)", fname, names[i],
                         i + 1);
            return false;
        }
        slots[i] = args[nargs + k];
        given[i] = true;
    }
    for (Py_ssize_t i = 0; i < required; ++i) {
        if (!given[i]) {
            PyErr_Format(PyExc_TypeError, "%s() missing required argument '%s' (pos %zd)", fname, names[i], i + 1);
            return false;
        }
    }
    return true;
}

// The `block` and `timeout` arguments of put and get.
bool parse_wait(PyObject* block_obj, PyObject* timeout_obj, bool* block, double* timeout) {
    if (block_obj != nullptr) {
        int b = PyObject_IsTrue(block_obj);
        if (b < 0) return false;
        *block = b != 0;
    }
    return parse_timeout(timeout_obj, timeout);
}

// put(item, block=True, timeout=None); a lone positional item is bound
// without any parsing (the quote and order hops).
PyObject* chan_put(ThreadChanObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    if (nargs == 1 && kwnames == nullptr) return do_put(self, args[0], true, -1.0);
    static const char* const names[] = {"item", "block", "timeout"};
    PyObject* slots[3] = {nullptr, nullptr, nullptr};
    if (!bind_arguments("put", names, 1, args, nargs, kwnames, slots)) return nullptr;
    bool block = true;
    double timeout;
    if (!parse_wait(slots[1], slots[2], &block, &timeout)) return nullptr;
    return do_put(self, slots[0], block, timeout);
}

PyObject* chan_put_nowait(ThreadChanObject* self, PyObject* item) { return do_put(self, item, false, 0.0); }

// get(block=True, timeout=None).
PyObject* chan_get(ThreadChanObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    if (nargs == 0 && kwnames == nullptr) return do_get(self, true, -1.0);
    static const char* const names[] = {"block", "timeout"};
    PyObject* slots[2] = {nullptr, nullptr};
    if (!bind_arguments("get", names, 0, args, nargs, kwnames, slots)) return nullptr;
    bool block = true;
    double timeout;
    if (!parse_wait(slots[0], slots[1], &block, &timeout)) return nullptr;
    return do_get(self, block, timeout);
}

PyObject* chan_get_nowait(ThreadChanObject* self, PyObject*) { return do_get(self, false, 0.0); }

PyObject* chan_empty(ThreadChanObject* self, PyObject*) {
    if (self->core->items.empty() && call_hook(self) < 0) return nullptr;
    return PyBool_FromLong(self->core->items.empty());
}

PyObject* chan_clear(ThreadChanObject* self, PyObject*) {
    ChanCore& core = *self->core;
    std::deque<PyObject*> dropped;
    dropped.swap(core.items);
    publish(core, 0, core.putters, true);
    drop_items(dropped);  // decrefs may run arbitrary code, which may use the channel again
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
    return PyUnicode_FromFormat("<%s items=%zu maxsize=%zd>", Py_TYPE(self)->tp_name, self->core->items.size(),
                                self->maxsize);
}

PyMethodDef chan_methods[] = {
    {"put", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(chan_put)), METH_FASTCALL | METH_KEYWORDS,
     "put(item, block=True, timeout=None): append item, waiting while a bounded channel is full; raises "
     "queue.Full when still full after timeout seconds."},
    {"put_nowait", reinterpret_cast<PyCFunction>(chan_put_nowait), METH_O,
     "Append without waiting; raises queue.Full when a bounded channel is full."},
    {"get", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(chan_get)), METH_FASTCALL | METH_KEYWORDS,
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
    {"maxlen", reinterpret_cast<getter>(chan_get_maxlen), nullptr, "The limits dict the channel was given.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMemberDef chan_members[] = {
    {"__weaklistoffset__", T_PYSSIZET, offsetof(ThreadChanObject, weakrefs), READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

PyType_Slot chan_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(chan_dealloc)},
    {Py_tp_repr, reinterpret_cast<void*>(chan_repr)},
    {Py_tp_doc,
     const_cast<char*>("ThreadChan(maxsize=0, maxlen=None): thread-safe FIFO channel. maxsize > 0 bounds it; maxlen is "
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
    "orvane.kelchannel.ThreadChan", sizeof(ThreadChanObject), 0, Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE, chan_slots,
};

// True when `channel`, a ThreadChan of a subclass, still has the native
// method `native` under `name` (neither its type nor the instance replaces it).
bool keeps_native(PyObject* channel, const char* name, PyObject* native) {
    PyObject* key = PyUnicode_InternFromString(name);  // found in the interned table after the first call
    if (key == nullptr) {
        PyErr_Clear();
        return false;
    }
    PyObject* own = PyObject_GetAttr(reinterpret_cast<PyObject*>(Py_TYPE(channel)), key);
    const bool same = own == native;
    Py_XDECREF(own);
    if (own == nullptr) PyErr_Clear();
    bool kept = same;
    if (kept) {
        PyObject** dict = _PyObject_GetDictPtr(channel);
        if (dict != nullptr && *dict != nullptr && PyDict_GetItemWithError(*dict, key) != nullptr) kept = false;
        if (PyErr_Occurred()) {
            PyErr_Clear();
            kept = false;
        }
    }
    Py_DECREF(key);
    return kept;
}

bool is_chan(PyObject* channel) {
    return g_chan_type != nullptr && PyObject_TypeCheck(channel, reinterpret_cast<PyTypeObject*>(g_chan_type));
}

bool exact_chan(PyObject* channel) { return Py_TYPE(channel) == reinterpret_cast<PyTypeObject*>(g_chan_type); }

// The demand hook is offered to a channel whose takes and emptiness test
// are the native ones (a subclass may replace them), which call it.
bool offers_hook(PyObject* channel) {
    if (!is_chan(channel)) return false;
    if (exact_chan(channel)) return true;
    return Py_TYPE(channel)->tp_iternext == reinterpret_cast<iternextfunc>(chan_iternext) &&
           keeps_native(channel, "empty", g_native_empty) && keeps_native(channel, "get", g_native_get) &&
           keeps_native(channel, "get_nowait", g_native_get_nowait);
}

bool set_demand_hook(PyObject* channel, fxlink::channels::DemandHook hook, void* context) {
    if (!offers_hook(channel)) return false;
    ChanCore& core = *reinterpret_cast<ThreadChanObject*>(channel)->core;
    if (hook == nullptr) {
        // Another owner's hook, set since, stays.
        if (core.hook_context == context) {
            core.hook = nullptr;
            core.hook_context = nullptr;
        }
        return true;
    }
    core.hook = hook;
    core.hook_context = context;
    return true;
}

fxlink::channels::DemandHookApi g_demand_hooks = {set_demand_hook};

PyMethodDef module_methods[] = {
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT,
    "_kelchannel",
    "Native channel of the platform's channel package.",
    -1,
    module_methods,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace
}  // namespace fxlink::kelchannel

PyMODINIT_FUNC PyInit__kelchannel() {
    using namespace fxlink::kelchannel;
    set_up_spin_policy();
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
    g_native_empty = PyObject_GetAttrString(chan_type, "empty");
    g_native_get = PyObject_GetAttrString(chan_type, "get");
    g_native_get_nowait = PyObject_GetAttrString(chan_type, "get_nowait");
    if (g_native_empty == nullptr || g_native_get == nullptr || g_native_get_nowait == nullptr) {
        Py_DECREF(chan_type);
        Py_DECREF(m);
        return nullptr;
    }
    if (PyModule_AddObject(m, "ThreadChan", chan_type) < 0) {
        Py_DECREF(chan_type);
        Py_DECREF(m);
        return nullptr;
    }
    g_chan_type = chan_type;
    PyObject* hooks = PyCapsule_New(&g_demand_hooks, fxlink::channels::kDemandHookCapsule, nullptr);
    if (hooks == nullptr || PyModule_AddObject(m, "demand_hook", hooks) < 0) {
        Py_XDECREF(hooks);
        Py_DECREF(m);
        return nullptr;
    }
    return m;
}
