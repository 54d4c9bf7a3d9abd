/* A re-entrant lock that times its outermost holds, for the live benches:
 * threading.RLock's behaviour (it wraps one), with each outermost hold taken
 * while `timing` is set recorded in `holds` as (wall seconds, thread CPU
 * seconds or 0.0, start), by thread ident; the CPU time is read for the thread
 * `cpu_of` only (reading a thread's CPU clock is a system call). The clock is
 * time.perf_counter's. Written natively so that timing the session's lock
 * costs its threads no interpreter time of their own: a lock taken many times
 * an order would otherwise add to the very waits the benches measure.
 *
 * Only the thread that holds the inner lock touches the owner fields, so
 * they need no lock of their own. */
#define PY_SSIZE_T_CLEAN
#include <Python.h>
#include <structmember.h>

#include <time.h>

typedef struct {
    PyObject_HEAD
    PyObject *inner;    /* a _thread.RLock */
    PyObject *acquire, *release;  /* its bound methods */
    PyObject *holds;    /* ident -> [(wall, cpu, start)] */
    PyObject *cpu_of;   /* thread ident or None */
    int timing;
    unsigned long owner;
    long depth;
    int timed;          /* the outermost acquire was timed */
    double start, start_cpu;
} TimedLock;

static double clock_seconds(clockid_t clock) {
    struct timespec ts;
    clock_gettime(clock, &ts);
    return (double)ts.tv_sec + (double)ts.tv_nsec * 1e-9;
}

static int is_cpu_thread(TimedLock *self, unsigned long ident) {
    if (self->cpu_of == Py_None) return 0;
    unsigned long of = PyLong_AsUnsignedLong(self->cpu_of);
    if (of == (unsigned long)-1 && PyErr_Occurred()) {
        PyErr_Clear();
        return 0;
    }
    return of == ident;
}

static PyObject *tl_acquire(TimedLock *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
    PyObject *got = PyObject_Vectorcall(self->acquire, args, (size_t)nargs, kwnames);
    if (got == NULL || got != Py_True) return got;
    const unsigned long me = PyThread_get_thread_ident();
    if (self->depth > 0 && self->owner == me) {
        ++self->depth;
        return got;
    }
    self->owner = me;
    self->depth = 1;
    self->timed = self->timing;
    if (self->timed) {
        self->start = clock_seconds(CLOCK_MONOTONIC);
        self->start_cpu = is_cpu_thread(self, me) ? clock_seconds(CLOCK_THREAD_CPUTIME_ID) : -1.0;
    }
    return got;
}

static int record_hold(TimedLock *self, unsigned long me) {
    const double wall = clock_seconds(CLOCK_MONOTONIC) - self->start;
    const double cpu = self->start_cpu >= 0 ? clock_seconds(CLOCK_THREAD_CPUTIME_ID) - self->start_cpu : 0.0;
    PyObject *key = PyLong_FromUnsignedLong(me);
    if (key == NULL) return -1;
    PyObject *list = PyDict_GetItemWithError(self->holds, key);
    if (list == NULL) {
        if (PyErr_Occurred() || (list = PyList_New(0)) == NULL || PyDict_SetItem(self->holds, key, list) < 0) {
            Py_XDECREF(list);
            Py_DECREF(key);
            return -1;
        }
        Py_DECREF(list);
    }
    Py_DECREF(key);
    PyObject *hold = Py_BuildValue("(ddd)", wall, cpu, self->start);
    if (hold == NULL) return -1;
    const int r = PyList_Append(list, hold);
    Py_DECREF(hold);
    return r;
}

static PyObject *tl_release(TimedLock *self, PyObject *unused) {
    (void)unused;
    const unsigned long me = PyThread_get_thread_ident();
    if (self->depth > 0 && self->owner == me) {
        if (--self->depth == 0) {
            self->owner = 0;
            if (self->timed && record_hold(self, me) < 0) PyErr_Clear();
            self->timed = 0;
        }
    }
    return PyObject_CallNoArgs(self->release);
}

static PyObject *tl_enter(TimedLock *self, PyObject *unused) {
    (void)unused;
    return tl_acquire(self, NULL, 0, NULL);
}

static PyObject *tl_exit(TimedLock *self, PyObject *args) {
    (void)args;
    PyObject *r = tl_release(self, NULL);
    if (r == NULL) return NULL;
    Py_DECREF(r);
    Py_RETURN_NONE;
}

static PyObject *tl_is_owned(TimedLock *self, PyObject *unused) {
    (void)unused;
    return PyObject_CallMethod(self->inner, "_is_owned", NULL);
}

static PyObject *tl_repr(TimedLock *self) { return PyObject_Repr(self->inner); }

static PyObject *tl_new(PyTypeObject *type, PyObject *args, PyObject *kwargs) {
    (void)args;
    (void)kwargs;
    TimedLock *self = (TimedLock *)type->tp_alloc(type, 0);
    if (self == NULL) return NULL;
    PyObject *thread = PyImport_ImportModule("_thread");
    if (thread != NULL) {
        self->inner = PyObject_CallMethod(thread, "RLock", NULL);
        Py_DECREF(thread);
    }
    if (self->inner != NULL) {
        self->acquire = PyObject_GetAttrString(self->inner, "acquire");
        self->release = PyObject_GetAttrString(self->inner, "release");
    }
    self->holds = PyDict_New();
    Py_INCREF(Py_None);
    self->cpu_of = Py_None;
    if (self->inner == NULL || self->acquire == NULL || self->release == NULL || self->holds == NULL) {
        Py_DECREF(self);
        return NULL;
    }
    return (PyObject *)self;
}

static void tl_dealloc(TimedLock *self) {
    Py_XDECREF(self->acquire);
    Py_XDECREF(self->release);
    Py_XDECREF(self->inner);
    Py_XDECREF(self->holds);
    Py_XDECREF(self->cpu_of);
    Py_TYPE(self)->tp_free((PyObject *)self);
}

static PyObject *tl_get_cpu_of(TimedLock *self, void *closure) {
    (void)closure;
    Py_INCREF(self->cpu_of);
    return self->cpu_of;
}

static int tl_set_cpu_of(TimedLock *self, PyObject *value, void *closure) {
    (void)closure;
    if (value == NULL) value = Py_None;
    Py_INCREF(value);
    Py_SETREF(self->cpu_of, value);
    return 0;
}

static PyMethodDef tl_methods[] = {
    {"acquire", (PyCFunction)(void (*)(void))tl_acquire, METH_FASTCALL | METH_KEYWORDS, NULL},
    {"release", (PyCFunction)tl_release, METH_NOARGS, NULL},
    {"__enter__", (PyCFunction)tl_enter, METH_NOARGS, NULL},
    {"__exit__", (PyCFunction)tl_exit, METH_VARARGS, NULL},
    {"_is_owned", (PyCFunction)tl_is_owned, METH_NOARGS, NULL},
    {NULL, NULL, 0, NULL},
};

static PyMemberDef tl_members[] = {
    {"timing", T_INT, offsetof(TimedLock, timing), 0, NULL},
    {"holds", T_OBJECT, offsetof(TimedLock, holds), READONLY, NULL},
    {NULL, 0, 0, 0, NULL},
};

static PyGetSetDef tl_getset[] = {
    {"cpu_of", (getter)tl_get_cpu_of, (setter)tl_set_cpu_of, NULL, NULL},
    {NULL, NULL, NULL, NULL, NULL},
};

static PyTypeObject TimedLockType = {
    PyVarObject_HEAD_INIT(NULL, 0).tp_name = "timed_lock.TimedRLock",
    .tp_basicsize = sizeof(TimedLock),
    .tp_dealloc = (destructor)tl_dealloc,
    .tp_repr = (reprfunc)tl_repr,
    .tp_flags = Py_TPFLAGS_DEFAULT,
    .tp_methods = tl_methods,
    .tp_members = tl_members,
    .tp_getset = tl_getset,
    .tp_new = tl_new,
};

static struct PyModuleDef timed_lock_module = {
    PyModuleDef_HEAD_INIT, .m_name = "timed_lock", .m_size = -1, .m_methods = NULL};

PyMODINIT_FUNC PyInit_timed_lock(void) {
    if (PyType_Ready(&TimedLockType) < 0) return NULL;
    PyObject *module = PyModule_Create(&timed_lock_module);
    if (module == NULL) return NULL;
    Py_INCREF(&TimedLockType);
    if (PyModule_AddObject(module, "TimedRLock", (PyObject *)&TimedLockType) < 0) {
        Py_DECREF(&TimedLockType);
        Py_DECREF(module);
        return NULL;
    }
    return module;
}
