/* The replay feeder's hand-off with a client over channels of the contract
 * alone, written natively and doing nothing else: for the floor bench
 * (bench_handoff_floor.py). feed(quotes, rtn, others, n, spin_us, pushes)
 * puts `pushes` on rtn then a small dict on quotes, n times; after each put
 * it lets the GIL go, spins spin_us microseconds and takes the GIL back
 * (which the interpreter hands over once the client blocks in its next get),
 * then tests quotes.empty() and every channel of others; while one is not
 * empty it gives the GIL up for the same while again. Then it puts the end
 * marker {"end": True}. Each quote carries the monotonic time of its put in
 * microseconds ("put_us"). Returns the number of misses (tests that found
 * the client not done). */
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <time.h>

static double now_us(void) {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec * 1e6 + t.tv_nsec / 1e3;
}

static int empty(PyObject* channel) {
    PyObject* answer = PyObject_CallMethod(channel, "empty", NULL);
    if (answer == NULL) return -1;
    int truth = PyObject_IsTrue(answer);
    Py_DECREF(answer);
    return truth;
}

static int put(PyObject* channel, PyObject* item) {
    PyObject* done = PyObject_CallMethod(channel, "put", "O", item);
    if (done == NULL) return -1;
    Py_DECREF(done);
    return 0;
}

static void give_turn(double spin_us) {
    PyThreadState* saved = PyEval_SaveThread();
    double until = now_us() + spin_us;
    while (now_us() < until) __builtin_ia32_pause();
    PyEval_RestoreThread(saved);
}

static PyObject* feed(PyObject* self, PyObject* args) {
    PyObject *quotes, *rtn, *others;
    long n, pushes;
    double spin_us;
    if (!PyArg_ParseTuple(args, "OOOldl", &quotes, &rtn, &others, &n, &spin_us, &pushes)) return NULL;
    long misses = 0;
    for (long i = 0; i < n; ++i) {
        for (long p = 0; p < pushes; ++p) {
            PyObject* push = Py_BuildValue("{s:l}", "pos", i);
            if (push == NULL || put(rtn, push) < 0) { Py_XDECREF(push); return NULL; }
            Py_DECREF(push);
        }
        PyObject* quote = Py_BuildValue("{s:l,s:d,s:d}", "Volume", i, "LastPrice", 3000.0, "put_us", now_us());
        if (quote == NULL || put(quotes, quote) < 0) { Py_XDECREF(quote); return NULL; }
        Py_DECREF(quote);
        for (;;) {
            give_turn(spin_us);
            int done = empty(quotes);
            if (done < 0) return NULL;
            for (Py_ssize_t k = 0; done == 1 && k < PyList_GET_SIZE(others); ++k) {
                done = empty(PyList_GET_ITEM(others, k));
                if (done < 0) return NULL;
            }
            if (done) break;
            ++misses;
        }
    }
    PyObject* end = Py_BuildValue("{s:O}", "end", Py_True);
    if (end == NULL || put(quotes, end) < 0) { Py_XDECREF(end); return NULL; }
    Py_DECREF(end);
    return PyLong_FromLong(misses);
}

static PyMethodDef methods[] = {{"feed", feed, METH_VARARGS, "the native hand-off loop"}, {NULL, NULL, 0, NULL}};
static struct PyModuleDef module = {PyModuleDef_HEAD_INIT, "handoff_floor", NULL, -1, methods};
PyMODINIT_FUNC PyInit_handoff_floor(void) { return PyModule_Create(&module); }
