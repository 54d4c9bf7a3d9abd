// The snapshot writers' loop over their SaveTrigger channel: each wait takes
// the next trigger and every trigger already waiting behind it, and hands
// them over as one batch, in which each file group appears once, in the
// order of its first trigger. Items other than "order" and "trade" are taken
// and ignored. The StopSentinel ends the loop once the batch taken before it
// is handled; triggers behind it stay unread.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <vector>

#include "foundation/error_boundary.h"

namespace fxlink::snapshots {

enum class Trigger { Order, Trade };

struct TriggerBatch {
    std::vector<Trigger> in_order;  // each kind at most once
    bool stop = false;              // the StopSentinel came with it
    void add(PyObject* item);
};

namespace detail {
// The next batch of `channel` (waiting for its first item): 0, or -1 with
// the Python error set when the channel fails.
int take_batch(PyObject* channel, TriggerBatch& batch);
// As take_batch, waiting at most `idle_seconds` for the first item: 1 when
// none came in time (the batch left empty).
int take_batch_within(PyObject* channel, double idle_seconds, TriggerBatch& batch);
}  // namespace detail

// Worker body: handle(batch) for each batch, inside the error boundary, until
// the StopSentinel; None then, nullptr with the Python error set when the
// channel or `handle` fails (its WorkThread reports it). Holds no Python
// reference while it waits.
template <class Handle>
PyObject* serve_triggers(PyObject* channel, Handle&& handle) {
    for (;;) {
        TriggerBatch batch;
        if (detail::take_batch(channel, batch) < 0) return nullptr;
        if (!batch.in_order.empty() && !boundary::run([&] { handle(batch); })) return nullptr;
        if (batch.stop) Py_RETURN_NONE;
    }
}

// As serve_triggers, calling idle() (inside the error boundary) whenever no
// trigger came for `idle_seconds`.
template <class Handle, class Idle>
PyObject* serve_triggers(PyObject* channel, Handle&& handle, double idle_seconds, Idle&& idle) {
    for (;;) {
        TriggerBatch batch;
        const int taken = detail::take_batch_within(channel, idle_seconds, batch);
        if (taken < 0) return nullptr;
        if (taken == 1) {
            if (!boundary::run([&] { idle(); })) return nullptr;
            continue;
        }
        if (!batch.in_order.empty() && !boundary::run([&] { handle(batch); })) return nullptr;
        if (batch.stop) Py_RETURN_NONE;
    }
}

}  // namespace fxlink::snapshots
