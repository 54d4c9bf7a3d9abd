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

}  // namespace fxlink::snapshots
